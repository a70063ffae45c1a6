#include "platform/detached.h"

#include "platform/command_line_win.h"
#include "platform/os_error.h"
#include "platform/win_util_win.h"

namespace tessaline {

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::wstring application = program.native();
  std::wstring command_line = win::program_command_line(application, args);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // No console of the host's, a process group of its own, and no handle inherited.
  const DWORD base = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  // Out of the host's job when it is in one, so that a job that ends with the host does not end
  // the installer; a job that does not allow breaking away refuses the flag, and then the
  // program starts inside it.
  bool started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                  base | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                                  &info) != 0;
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               base, nullptr, nullptr, &startup, &info) != 0;
  }
  if (!started) return last_os_error("");
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

}  // namespace tessaline
