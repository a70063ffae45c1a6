#include "settings/data_dir.h"

#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/paths.h"

namespace tessaline {

std::filesystem::path DataDir::kept_installer(std::string_view version) const {
  // Built as UTF-8 text: the version is ASCII, and the name is the same on every system.
  const std::u8string name = u8"Tessaline-" + std::u8string(version.begin(), version.end()) + u8"-setup.exe";
  return root_ / std::filesystem::path(name);
}

void remove_leftover_temporaries(const DataDir& data_dir) {
  const std::filesystem::path temporaries[] = {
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
  Result<std::vector<DirEntry>> entries = list_directory(data_dir.root());
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    // A folder of that name is no leftover of ours; remove() would take an empty one.
    if (entry.kind != FileKind::kFile && entry.kind != FileKind::kLink) continue;
    for (const std::filesystem::path& temporary : temporaries) {
      if (!is_temporary_name(entry.name, path_text(temporary.filename()))) continue;
      std::error_code ignored;
      std::filesystem::remove(data_dir.root() / path_from_text(entry.name), ignored);
      break;
    }
  }
}

}  // namespace tessaline

namespace tessaline {

Status make_web_data_folders(const DataDir& data_dir) {
  // One at a time from the top: make_private_directory() narrows only the folder it is given,
  // and the folders above it would otherwise be made with the usual mode.
  for (const std::filesystem::path& folder :
       {data_dir.root(), data_dir.web_data(), data_dir.web_storage(), data_dir.web_cache()}) {
    if (Status made = make_private_directory(folder); !made) return made;
  }
  return {};
}

}  // namespace tessaline
