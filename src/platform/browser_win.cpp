#include "platform/browser.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/win_util_win.h"

namespace tessaline {

void open_in_browser(std::string_view url) {
  if (!is_openable_url(url)) {
    std::fprintf(stderr, "%s\n", refused_url_line(url).c_str());
    return;
  }
  // ShellExecuteW can take a while (it may start the browser) and wants COM set up on its
  // thread, so it runs on a thread of its own and the caller never waits. Its failures are
  // ignored, as every failure here is.
  std::wstring wide = win::to_wide(url);
  try {
    std::thread([wide = std::move(wide)] {
      const HRESULT com =
          ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      if (SUCCEEDED(com)) ::CoUninitialize();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the URL is not opened, like any other failure here.
  }
}

void open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  std::wstring wide = folder.wstring();
  try {
    std::thread([wide = std::move(wide)] {
      const HRESULT com =
          ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      ::ShellExecuteW(nullptr, L"explore", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      if (SUCCEEDED(com)) ::CoUninitialize();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the folder is not opened, like any other failure here.
  }
}

}  // namespace tessaline
