#pragma once

// Windows only: sets PATH through the wide environment API, which is the one the host reads.

#include <windows.h>

#include <optional>
#include <string>

namespace tessaline {

// Sets PATH (nullptr: removes it) for the life of the object.
class PathOverride {
 public:
  explicit PathOverride(const wchar_t* value) {
    const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
      old_.emplace(size, L'\0');
      old_->resize(::GetEnvironmentVariableW(L"PATH", old_->data(), size));
    }
    ::SetEnvironmentVariableW(L"PATH", value);
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;
  ~PathOverride() { ::SetEnvironmentVariableW(L"PATH", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

}  // namespace tessaline
