#include "platform/relaunch.h"

#include <string>

#include "platform/os_error.h"
#include "platform/win_util_win.h"

namespace tessaline {

Status relaunch_self(const std::vector<std::string>&) {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (n == 0) return last_os_error("Could not restart: ");
    if (n < program.size()) {
      program.resize(n);
      break;
    }
    program.resize(program.size() * 2);
  }
  // CreateProcessW may write into the command line, so it gets a copy.
  std::wstring command_line = ::GetCommandLineW();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD base = CREATE_UNICODE_ENVIRONMENT;
  // A job that ends with this process would end the new one too; a job that does not allow
  // breaking away refuses the flag, and then the new process starts inside it.
  bool started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                  base | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                                  &info) != 0;
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, base,
                               nullptr, nullptr, &startup, &info) != 0;
  }
  if (!started) return last_os_error("Could not restart: ");
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

}  // namespace tessaline
