#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/files_internal.h"
#include "platform/os_error.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

constexpr mode_t kOwnerOnlyMode = 0600;
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kNewFileMode = 0666;  // less the umask

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the error close() gives (a delayed write error on some file systems).
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

// Reads everything from an open descriptor; 0 or the errno.
int read_all(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

// Flushes a folder's entries (a rename in it) to disk. Errors are ignored: the rename itself
// has succeeded, and some file systems do not support flushing a folder.
void sync_directory(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  Fd fd(open_retrying(name.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.valid()) ::fsync(fd.get());
}

// Creates a temporary beside a target from `stem`, exclusively: a name that exists already (a
// leftover, a link planted there) is passed over for the next. An `exact` mode is set whatever
// the umask; otherwise the umask applies as to any new file. Returns the open descriptor
// (invalid with errno set on failure) and the name taken.
Fd create_temporary(const std::filesystem::path& stem, mode_t mode, bool exact,
                    std::filesystem::path& taken) {
  // A folder under the temporaries' own name is no leftover of an interrupted write: something
  // claims the name, and the write is refused as it always was rather than worked around.
  if (struct stat info{}; ::lstat(stem.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return Fd(-1);
  }
  for (int attempt = 0; attempt < files_internal::kTempNameAttempts; ++attempt) {
    taken = files_internal::unique_temp_path(stem);
    Fd fd(open_retrying(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fd;
    }
    if (exact && ::fchmod(fd.get(), mode) != 0) {
      const int error = errno;
      ::unlink(taken.c_str());
      errno = error;
      return Fd(-1);
    }
    return fd;
  }
  errno = EEXIST;
  return Fd(-1);
}

// Flushes and closes a written temporary and renames it over `target`; the temporary is removed
// when anything fails. Returns 0 or the errno.
int commit_temporary(Fd& fd, const std::filesystem::path& temp, const std::filesystem::path& target,
                     int error) {
  // The data must be on disk before the rename makes it the target, or a crash could leave an
  // empty target behind.
  if (!error && ::fsync(fd.get()) != 0) error = errno;
  if (const int close_error = fd.close_now(); !error) error = close_error;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  sync_directory(target.parent_path());
  return 0;
}

}  // namespace

namespace files_internal {
std::uint64_t this_process_id() { return static_cast<std::uint64_t>(::getpid()); }
}  // namespace files_internal

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return last_os_error("");
  std::string content;
  if (const int error = read_all(fd.get(), content)) return os_error("", error);
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path, ReadFailure* failure) {
  ReadFailure ignored;
  ReadFailure& why = failure ? *failure : ignored;
  why = ReadFailure::kNone;
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) {
    why = (errno == ENOENT || errno == ENOTDIR) ? ReadFailure::kNotFound : ReadFailure::kOther;
    return last_os_error("");
  }
  std::string content;
  if (const int error = read_all(fd.get(), content)) {
    why = ReadFailure::kOther;
    return os_error("", error);
  }
  if (!is_valid_utf8(content)) {
    why = ReadFailure::kNotUtf8;
    return make_error(std::string(kNotUtf8Text));
  }
  return content;
}

Status write_file(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  const bool owner_only = mode == FileMode::kOwnerOnly;
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                      owner_only ? kOwnerOnlyMode : kNewFileMode));
  if (!fd.valid()) return last_os_error("");
  // The creation mode does not touch an existing file: narrow it before any byte is written.
  if (owner_only && ::fchmod(fd.get(), kOwnerOnlyMode) != 0) return last_os_error("");
  if (const int error = write_all(fd.get(), data)) return os_error("", error);
  if (const int error = fd.close_now()) return os_error("", error);
  return {};
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               const std::filesystem::path& temp_stem, FileMode mode) {
  std::lock_guard lock(files_internal::writer_lock(target));
  // The new file takes the old one's permissions unless told otherwise, so that a replace never
  // widens who may read a file (a private file stays private).
  std::optional<mode_t> wanted;
  if (mode != FileMode::kDefault) wanted = kOwnerOnlyMode;
  if (mode != FileMode::kOwnerOnly) {
    if (struct stat old{}; ::stat(target.c_str(), &old) == 0) wanted = old.st_mode & 07777;
  }
  std::filesystem::path temp;
  Fd fd = create_temporary(temp_stem, wanted.value_or(kNewFileMode), wanted.has_value(), temp);
  if (!fd.valid()) return last_os_error("");
  if (const int error = commit_temporary(fd, temp, target, write_all(fd.get(), data))) {
    return os_error("", error);
  }
  return {};
}

Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd source(open_retrying(from.c_str(), O_RDONLY));
  if (!source.valid()) return last_os_error("");
  struct stat info{};
  if (::fstat(source.get(), &info) != 0) return last_os_error("");
  if (S_ISDIR(info.st_mode)) return os_error("", EISDIR);
  std::lock_guard lock(files_internal::writer_lock(to));
  std::filesystem::path temp;
  Fd target = create_temporary(default_temp_path(to), info.st_mode & 0777, true, temp);
  if (!target.valid()) return last_os_error("");
  int error = 0;
  char buffer[65536];
  while (!error) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (got == 0) break;
    error = write_all(target.get(), std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  if ((error = commit_temporary(target, temp, to, error))) return os_error("", error);
  return {};
}

Status remove_link(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return last_os_error("");
  if (!S_ISLNK(info.st_mode)) return os_error("", EINVAL);
  if (::unlink(path.c_str()) != 0) return last_os_error("");
  return {};
}

Result<std::filesystem::path> final_link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // The kernel's own limit on links followed in one lookup (MAXSYMLINKS on Linux).
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return last_os_error("");
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return last_os_error("");
    // A link that grew since lstat(): read it again next round.
    if (static_cast<std::size_t>(length) >= target.size()) continue;
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return os_error("", ELOOP);
}

Status make_directories(const std::filesystem::path& path) {
  if (path.empty()) return os_error("", ENOENT);
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? Status() : os_error("", EEXIST);
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Status made = make_directories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Another thread or process may have made it in between; that is as good.
    const int error = errno;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return os_error("", error);
  }
  return {};
}

Status make_private_directory(const std::filesystem::path& path) {
  if (path.empty()) return os_error("", ENOENT);
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (Status made = make_directories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
    return last_os_error("");
  }
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return last_os_error("");
  if (!S_ISDIR(info.st_mode)) return os_error("", EEXIST);
  // A folder made by an earlier version (or by hand) may be open to every local user.
  if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), kPrivateDirectoryMode) != 0) {
    return last_os_error("");
  }
  return {};
}

Result<FileKind> examine(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::kMissing;
    return last_os_error("");
  }
  return kind_of(info.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return last_os_error("");
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return last_os_error("");
  fd.release();  // the DIR owns the descriptor from here on
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);
  const int dir_fd = ::dirfd(raw);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return last_os_error("");
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    // An entry removed since readdir() saw it is skipped; d_type is not reliable everywhere.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, kind_of(info.st_mode)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tessaline
