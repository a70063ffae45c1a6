/*
 * Builds the POSIX interpreter path on venv_dir and returns paths' native text unchanged.
 */
#include "provisioning/venv.h"

namespace tessaline {

std::filesystem::path venv_interpreter(const std::filesystem::path& data_dir) {
  return venv_dir(data_dir) / "bin" / "python";
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace tessaline
