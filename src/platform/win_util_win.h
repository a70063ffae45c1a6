#pragma once

// Helpers shared by the Windows files of the platform layer. Only *_win.cpp files include this
// header, so <windows.h> stays out of everything else.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline::win {

// UTF-8 -> UTF-16 for the wide APIs. Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// A path from UTF-8 text, and a path as UTF-8 text. The narrow std::filesystem::path
// constructor and string() of mingw's library do not agree on an encoding (the constructor
// takes bytes one by one), so every conversion goes through these two.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Owns a kernel handle (either INVALID_HANDLE_VALUE or null means none) and closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// True when the process runs under Wine (ntdll exports wine_get_version). Tests use it to skip
// the few cases where Wine is known to differ from Windows.
bool running_under_wine();

}  // namespace tessaline::win
