#include "platform/browser.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/win_util_win.h"

namespace tessaline {
namespace {

// Hands `target` to the shell with `verb` and returns at once: SEE_MASK_ASYNCOK lets the shell
// finish the work (which may start the browser) on a thread of its own, so no thread of the
// host waits for it. The shell may use COM for it, so COM is set up on the calling thread for
// the call (a thread that has it already keeps it as it is). Failures are ignored, as every
// failure here is.
void shell_execute(const wchar_t* verb, const std::wstring& target) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_ASYNCOK | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  (void)::ShellExecuteExW(&info);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

}  // namespace

void open_in_browser(std::string_view url) {
  if (!is_openable_url(url)) {
    std::fprintf(stderr, "%s\n", refused_url_line(url).c_str());
    return;
  }
  shell_execute(L"open", win::to_wide(url));
}

void open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  shell_execute(L"explore", folder.wstring());
}

}  // namespace tessaline
