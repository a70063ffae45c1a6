#include "platform/deep_link_registration.h"

#include <windows.h>

#include <string_view>

#include "platform/os_error.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

bool is_plain_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// Creates (or opens) `path` under HKEY_CURRENT_USER and sets its string values; an empty name is
// the key's default value. Returns 0 or the system's error code.
LSTATUS write_key(const std::wstring& path,
                  std::initializer_list<std::pair<const wchar_t*, std::wstring>> values) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  for (const auto& [name, value] : values) {
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    status = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              bytes);
    if (status != ERROR_SUCCESS) break;
  }
  ::RegCloseKey(key);
  return status;
}

}  // namespace

Status register_url_scheme(const UrlSchemeHandler& handler) {
  const std::string lead_in = "Could not register the " + handler.scheme + " URL scheme: ";
  if (!is_plain_scheme(handler.scheme)) return make_error(lead_in + "not a lower-case scheme");
  const std::wstring executable = handler.executable.native();
  if (executable.empty() || executable.find(L'"') != std::wstring::npos) {
    return make_error(lead_in + "not a usable path to the executable");
  }
  // The per-user classes key needs no administrator rights; Windows merges it into
  // HKEY_CLASSES_ROOT. The link arrives as the one argument "%1", quoted so that a link with
  // spaces stays one argument.
  const std::wstring root = L"Software\\Classes\\" + win::to_wide(handler.scheme);
  std::wstring name;
  for (wchar_t c : win::to_wide(handler.app_name)) {
    if (c != L'\r' && c != L'\n') name += c;
  }
  const std::wstring quoted = L"\"" + executable + L"\"";
  LSTATUS status = write_key(root, {{L"", L"URL:" + name}, {L"URL Protocol", L""}});
  if (status == ERROR_SUCCESS) status = write_key(root + L"\\DefaultIcon", {{L"", quoted + L",0"}});
  if (status == ERROR_SUCCESS) {
    status = write_key(root + L"\\shell\\open\\command", {{L"", quoted + L" \"%1\""}});
  }
  if (status != ERROR_SUCCESS) return os_error(lead_in, status);
  return {};
}

}  // namespace tessaline
