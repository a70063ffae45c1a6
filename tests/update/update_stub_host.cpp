// A host module for the update tests. Appends "entered <version>" (the version file beside it)
// to $STUB_HOST_OUT, and writes its process id to $STUB_HOST_OUT.pid. Then, like the real host
// once its event loop runs, it confirms that its version has started, and returns 0; unless a
// file beside it says otherwise, all before confirming: `fail_before_loop` writes a reason to
// standard error and returns 4, `crash_before_loop` aborts, `wait_before_loop` waits until a
// signal ends the process.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>

#include "main/host_entry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/program_folder.h"

extern "C" __attribute__((visibility("default"))) int tessaline_host_main(
    int, char**, tessaline::SingleInstance* instance) {
  std::unique_ptr<tessaline::SingleInstance> owned(instance);
  tessaline::Result<std::filesystem::path> dir = tessaline::executable_dir();
  if (!dir) return 5;
  tessaline::Result<std::string> version = tessaline::read_version_file(*dir);
  if (const char* out = std::getenv("STUB_HOST_OUT")) {
    std::ofstream(std::string(out) + ".pid") << ::getpid() << '\n';
    std::ofstream(out, std::ios::app) << "entered " << (version ? *version : version.error()) << '\n';
  }
  if (tessaline::path_exists(*dir / "fail_before_loop")) {
    std::cerr << "[shell] error while building the application: stub failure\n";
    return 4;
  }
  if (tessaline::path_exists(*dir / "crash_before_loop")) std::abort();
  if (tessaline::path_exists(*dir / "wait_before_loop")) {
    while (true) ::pause();
  }
  tessaline::confirm_started_version(*dir);
  return 0;
}

static_assert(std::is_same_v<decltype(&tessaline_host_main), TessalineHostEntry>);
