#include "platform/os_error.h"

#include <windows.h>

#include <cstdio>

#include "platform/win_util_win.h"

namespace tessaline {

std::string os_error_text(std::int64_t code) {
  const auto error = static_cast<DWORD>(code);
  wchar_t* buffer = nullptr;
  // Inserts are left as they stand ("%1 is not a valid Win32 application."): the messages are
  // shown as the system words them, and there is nothing to put in their place.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "Unknown error (os error %lu)", static_cast<unsigned long>(error));
    return text;
  }
  std::wstring_view message(buffer, length);
  // The system's messages end in a line break; the final period is part of the text and stays.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = win::to_utf8(message);
  ::LocalFree(buffer);
  return text;
}

std::string last_os_error_text() { return os_error_text(::GetLastError()); }

Error os_error(std::string_view lead_in, std::int64_t code) {
  std::string text(lead_in);
  text += os_error_text(code);
  return make_error(std::move(text));
}

Error last_os_error(std::string_view lead_in) {
  // Read the code before building the text: allocating may change the last error.
  const DWORD code = ::GetLastError();
  return os_error(lead_in, code);
}

}  // namespace tessaline
