// Stands in for tessaline.exe in the Windows tests: it carries the executable's version resource
// and icon, and runs the host's single-instance and restart steps on their own.
//
//   host_stand_in forward <app id> [args...]
//       takes the single-instance lock or hands this command line on; prints "first",
//       "forwarded" or the error (exit code 1)
//   host_stand_in relaunch <folder> [args...]
//       the first run writes its command line to <folder>\first and starts itself again;
//       the run it started (TESSALINE_TEST_RELAUNCHED set) writes <folder>\again

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/relaunch.h"
#include "platform/single_instance.h"
#include "platform/win_util_win.h"

namespace {

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(tessaline::win::to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Written whole under another name first, so that a reader never sees half of it.
bool write_command_line(const std::filesystem::path& file) {
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << tessaline::win::to_utf8(::GetCommandLineW());
    if (!out) return false;
  }
  return ::MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

int forward(const std::vector<std::string>& args) {
  std::vector<std::string> message_args = {args[0]};
  message_args.insert(message_args.end(), args.begin() + 3, args.end());
  auto outcome = tessaline::SingleInstance::start(args[2], {message_args, "C:\\stand in"});
  if (!outcome) {
    std::printf("%s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("%s\n", outcome->forwarded ? "forwarded" : "first");
  return 0;
}

int relaunch(const std::vector<std::string>& args) {
  const std::filesystem::path folder = tessaline::win::path_from_utf8(args[2]);
  if (::GetEnvironmentVariableW(L"TESSALINE_TEST_RELAUNCHED", nullptr, 0) != 0) {
    return write_command_line(folder / "again") ? 0 : 1;
  }
  ::SetEnvironmentVariableW(L"TESSALINE_TEST_RELAUNCHED", L"1");
  if (!write_command_line(folder / "first")) return 1;
  tessaline::Status restarted = tessaline::relaunch_self(args);
  if (!restarted) {
    std::printf("%s\n", restarted.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
  if (args.size() >= 3 && args[1] == "forward") return forward(args);
  if (args.size() >= 3 && args[1] == "relaunch") return relaunch(args);
  std::fprintf(stderr, "usage: host_stand_in forward|relaunch <app id|folder> [args...]\n");
  return 2;
}
