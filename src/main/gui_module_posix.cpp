// Why a module at all: an executable that links wx, GTK and WebKit makes the dynamic loader map
// and bind about 180 libraries before main() runs, which is almost all of a second launch's time
// (it only hands its arguments over). The launcher links none of them and loads them here, in the
// first instance only.

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "main/gui_module.h"
#include "platform/paths.h"

namespace tessaline {
namespace {

constexpr const char* kModuleName = "libtessaline_host.so";

// Beside the executable in the build tree; <prefix>/lib/tessaline when installed in <prefix>/bin
// (the resources follow the same rule).
std::filesystem::path module_path_for(const std::filesystem::path& executable_folder) {
  if (executable_folder.filename() == "bin") {
    return executable_folder.parent_path() / "lib" / "tessaline" / kModuleName;
  }
  return executable_folder / kModuleName;
}

}  // namespace

Result<HostModule> load_host_module() {
  Result<std::filesystem::path> folder = executable_dir();
  if (!folder) return make_error("Could not find the host module: " + folder.error());
  const std::filesystem::path path = module_path_for(*folder);
  // Global and lazy, as if the executable had linked the libraries itself: the toolkit looks
  // some of its own symbols up in the global scope.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!handle) {
    const char* text = ::dlerror();
    return make_error("Could not load the host module: " +
                      std::string(text ? text : path_text(path)));
  }
  void* entry = ::dlsym(handle, TESSALINE_HOST_ENTRY);
  if (!entry) {
    const char* text = ::dlerror();
    return make_error("Could not load the host module: " +
                      std::string(text ? text : "no entry in " + path_text(path)));
  }
  return HostModule{reinterpret_cast<TessalineHostEntry>(entry)};
}

}  // namespace tessaline
