/*
 * Builds the folder path that both platforms' interpreter paths extend.
 */
#include "provisioning/venv.h"

namespace tessaline {

std::filesystem::path venv_dir(const std::filesystem::path& data_dir) { return data_dir / "venv"; }

}  // namespace tessaline
