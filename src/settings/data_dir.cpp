#include "settings/data_dir.h"

#include <system_error>

#include "platform/files.h"
#include "platform/json_file.h"

namespace tessaline {

void remove_leftover_temporaries(const DataDir& data_dir) {
  const std::filesystem::path leftovers[] = {
      default_temp_path(data_dir.config()),
      default_temp_path(data_dir.env()),
      default_temp_path(data_dir.setup_complete()),
      default_temp_path(data_dir.profile_learning_requested()),
      default_temp_path(data_dir.transcription_ready()),
      default_temp_path(data_dir.last_route()),
      default_temp_path(data_dir.updater_log()),
      json_temp_path(data_dir.wizard_state()),
      data_dir.update_download(),
  };
  for (const std::filesystem::path& temporary : leftovers) {
    // A folder of that name is no leftover of ours; remove() would take an empty one.
    const Result<FileKind> kind = examine(temporary);
    if (!kind || (*kind != FileKind::kFile && *kind != FileKind::kLink)) continue;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
}

}  // namespace tessaline
