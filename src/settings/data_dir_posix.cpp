#include "settings/data_dir.h"

namespace tessaline {

std::filesystem::path DataDir::venv_interpreter() const { return venv() / "bin" / "python"; }

}  // namespace tessaline
