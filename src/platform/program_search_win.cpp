#include "platform/program_search.h"

#include <windows.h>

#include <string>

#include "platform/command_line_win.h"
#include "platform/win_util_win.h"

namespace tessaline {

std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;  // absent (an empty PATH has nothing to search either)
  std::wstring list(size, L'\0');
  list.resize(::GetEnvironmentVariableW(L"PATH", list.data(), size));
  const std::wstring base = win::to_wide(name);
  // Installers of command-line tools put a batch shim (npm's "<name>.cmd") or an executable in
  // a PATH folder; the bare name covers shims written for other systems.
  const std::wstring candidates[] = {base + L".cmd", base + L".exe", base};
  for (const std::wstring& folder : win::split_path_list(list)) {
    for (const std::wstring& file : candidates) {
      std::filesystem::path candidate = std::filesystem::path(folder) / file;
      // Follows a symbolic link to its target, so a link to a folder is a folder.
      const HANDLE handle =
          ::CreateFileW(candidate.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
      BY_HANDLE_FILE_INFORMATION info{};
      const bool got = ::GetFileInformationByHandle(handle, &info);
      ::CloseHandle(handle);
      if (got && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace tessaline
