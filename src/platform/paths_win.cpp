#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/os_error.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

// A known folder's path, or an error with the system's text.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result)) {
    ::CoTaskMemFree(folder);  // the call may allocate even when it fails
    // Most failures wrap a Win32 error code, whose text is the one worth showing.
    const DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result)
                                                                   : static_cast<DWORD>(result);
    return os_error("", code);
  }
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return last_os_error("");
    // A name that filled the whole buffer may have been cut: try a larger buffer.
    if (length < size) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::filesystem::path> executable_dir() {
  Result<std::filesystem::path> executable = executable_path();
  if (!executable) return executable.take_error();
  return executable->parent_path();
}

Result<std::filesystem::path> user_data_dir(std::string_view identifier) {
  Result<std::filesystem::path> roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming) return roaming.take_error();
  return *roaming / win::path_from_utf8(identifier);
}

std::optional<std::filesystem::path> profile_dir() {
  Result<std::filesystem::path> profile = known_folder(FOLDERID_Profile);
  if (!profile || profile->empty()) return std::nullopt;
  return *profile;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& executable_folder) {
  return executable_folder;
}

Result<std::filesystem::path> resource_dir() {
  Result<std::filesystem::path> folder = executable_dir();
  if (!folder) return folder.take_error();
  return resource_dir_for(*folder);
}

std::string path_text(const std::filesystem::path& path) { return win::path_to_utf8(path); }

std::filesystem::path path_from_text(std::string_view text) { return win::path_from_utf8(text); }

}  // namespace tessaline
