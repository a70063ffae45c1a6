#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/files_internal.h"
#include "platform/os_error.h"
#include "platform/win_util_win.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

using win::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_DRIVE || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME;
}

// Symbolic links and junctions (mount points) are links; other reparse points (cloud files,
// deduplicated files) are ordinary files and folders.
bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileKind kind_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(reparse_tag)) return FileKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kFile;
}

// Opens a file for writing and empties it, creating it when missing. Unlike CREATE_ALWAYS this
// also works on a hidden file and keeps the existing file's attributes and permissions.
Handle open_for_writing(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid() && !::SetEndOfFile(file.get())) {
    const DWORD error = ::GetLastError();
    file.reset();
    ::SetLastError(error);
  }
  return file;
}

// Returns 0 or the error code of the failed write.
DWORD write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

// Returns 0 or the error code of the failed read.
DWORD read_all(HANDLE file, std::string& into) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return ::GetLastError();
    if (got == 0) return 0;
    into.append(buffer, got);
  }
}

// Reads a whole file; `error` is 0 or the code of the failure.
std::string read_whole(const std::filesystem::path& path, DWORD& error) {
  std::string content;
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    error = ::GetLastError();
    return content;
  }
  error = read_all(file.get(), content);
  return content;
}

// Renames `from` over `to`; returns 0 or the error code. Windows refuses to replace a file that
// someone has open without sharing delete access (a reader such as the dashboard, a virus
// scanner, the search indexer) for as long as it is open. Such holds are brief, so a refused
// rename is tried again for a while before the refusal is reported.
DWORD rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr auto kPatience = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  DWORD pause_ms = 1;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= deadline) return error;
    // A folder in the way is refused with the same code, but it will not go away.
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return error;
    }
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

// Creates a new temporary beside a target from `stem`, exclusively: a name that exists already (a
// leftover, a link planted there) is passed over for the next. Returns the handle (invalid with
// the last error set on failure) and the name taken.
Handle create_temporary(const std::filesystem::path& stem, std::filesystem::path& taken) {
  // A folder under the temporaries' own name is no leftover of an interrupted write: something
  // claims the name, and the write is refused as it always was rather than worked around.
  const DWORD attributes = ::GetFileAttributesW(stem.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return Handle();
  }
  for (int attempt = 0; attempt < files_internal::kTempNameAttempts; ++attempt) {
    taken = files_internal::unique_temp_path(stem);
    Handle file(::CreateFileW(taken.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid() || ::GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return Handle();
}

// Flushes and closes a written temporary and renames it over `target`; the temporary is removed
// when anything fails. Returns 0 or the error code.
DWORD commit_temporary(Handle& file, const std::filesystem::path& temp,
                       const std::filesystem::path& target, DWORD error) {
  // The data must be on disk before the rename makes it the target, or a crash could leave
  // a complete-looking but empty file behind.
  if (error == 0 && !::FlushFileBuffers(file.get())) error = ::GetLastError();
  file.reset();
  if (error == 0) error = rename_over(temp, target);
  if (error != 0) ::DeleteFileW(temp.c_str());
  return error;
}

}  // namespace

namespace files_internal {
std::uint64_t this_process_id() { return ::GetCurrentProcessId(); }
}  // namespace files_internal

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  DWORD error = 0;
  std::string content = read_whole(path, error);
  if (error != 0) return os_error("", error);
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path, ReadFailure* failure) {
  ReadFailure ignored;
  ReadFailure& why = failure ? *failure : ignored;
  why = ReadFailure::kNone;
  DWORD error = 0;
  std::string content = read_whole(path, error);
  if (error != 0) {
    why = is_not_found(error) ? ReadFailure::kNotFound : ReadFailure::kOther;
    return os_error("", error);
  }
  if (!is_valid_utf8(content)) {
    why = ReadFailure::kNotUtf8;
    return make_error(std::string(kNotUtf8Text));
  }
  return content;
}

Status write_file(const std::filesystem::path& path, std::string_view data, FileMode /*mode*/) {
  Handle file = open_for_writing(path);
  if (!file.valid()) return last_os_error("");
  if (const DWORD error = write_all(file.get(), data)) return os_error("", error);
  return {};
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               const std::filesystem::path& temp_stem, FileMode /*mode*/) {
  std::lock_guard lock(files_internal::writer_lock(target));
  std::filesystem::path temp;
  Handle file = create_temporary(temp_stem, temp);
  if (!file.valid()) return last_os_error("");
  if (const DWORD error = commit_temporary(file, temp, target, write_all(file.get(), data))) {
    return os_error("", error);
  }
  return {};
}

Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD error = 0;
  const std::string content = read_whole(from, error);
  if (error != 0) return os_error("", error);
  std::lock_guard lock(files_internal::writer_lock(to));
  std::filesystem::path temp;
  Handle file = create_temporary(default_temp_path(to), temp);
  if (!file.valid()) return last_os_error("");
  if ((error = commit_temporary(file, temp, to, write_all(file.get(), content)))) {
    return os_error("", error);
  }
  // A read-only source makes a read-only copy, as CopyFile does.
  const DWORD attributes = ::GetFileAttributesW(from.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  return {};
}

Status remove_link(const std::filesystem::path& path) {
  const Result<FileKind> kind = examine(path);
  if (!kind) return kind.take_error();
  if (*kind != FileKind::kLink) return os_error("", ERROR_INVALID_PARAMETER);
  // A link to a folder (or a junction) is removed as a folder, a link to a file as a file;
  // neither call touches what the link points to.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (!(folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) {
    return last_os_error("");
  }
  return {};
}

Result<std::filesystem::path> final_link_target(const std::filesystem::path& path) {
  return path;
}

Status make_directories(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return os_error("", ERROR_ALREADY_EXISTS);
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Status made = make_directories(parent); !made) return made;
  }
  if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  // Another thread or process may have made it in the meantime.
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD now = ::GetFileAttributesW(path.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  return os_error("", error);
}

Status make_private_directory(const std::filesystem::path& path) {
  // The per-user application-data folders are private to their user already.
  return make_directories(path);
}

Result<FileKind> examine(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (is_not_found(error)) return FileKind::kMissing;
    return os_error("", error);
  }
  DWORD tag = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Only the directory entry tells which kind of reparse point this is.
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(path.c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      tag = entry.dwReserved0;
      ::FindClose(find);
    } else {
      tag = IO_REPARSE_TAG_SYMLINK;  // unreadable: do not follow it
    }
  }
  return kind_of(attributes, tag);
}

bool path_exists(const std::filesystem::path& path) {
  // Opening follows links, so a dangling one fails here. No access right is asked for, only
  // the right to read attributes, which nearly everything grants.
  Handle object(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (object.valid()) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
    // Something is there but will not be opened (a system file in use). Only a link that
    // could not be followed is left in doubt, and it counts as missing.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return false;
}

Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path) {
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW entry;
  const std::filesystem::path pattern = path / L"*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return entries;  // a folder without even "." (a root)
    return os_error("", error);
  }
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    entries.push_back({win::to_utf8(name), kind_of(entry.dwFileAttributes, entry.dwReserved0)});
  } while (::FindNextFileW(find, &entry));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return os_error("", error);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tessaline
