#include "settings/data_dir.h"

namespace tessaline {

std::filesystem::path DataDir::venv_interpreter() const {
  return venv() / "Scripts" / "python.exe";
}

}  // namespace tessaline
