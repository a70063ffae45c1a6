/*
 * Builds the Windows interpreter path under the folder from venv_dir.
 */
#include "provisioning/venv.h"

namespace tessaline {

std::filesystem::path venv_interpreter(const std::filesystem::path& data_dir) {
  return venv_dir(data_dir) / "Scripts" / "python.exe";
}

}  // namespace tessaline
