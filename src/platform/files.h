#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline {

// Every function here returns, on failure, the operating system's own text without a lead-in
// ("No such file or directory"); callers put their own lead-in in front ("Could not read
// config.yaml: "). Paths are std::filesystem::path; on Windows they are used through the wide
// APIs, so any Unicode name works. All functions are safe for concurrent use by multiple threads
// on different paths; nothing here serialises writers of the same path. Names differ from
// std::filesystem's (make_directories, copy_regular_file) on purpose: an unqualified call with a
// path argument would otherwise be ambiguous through argument-dependent lookup.

// What lies at a path, without following a final symbolic link or junction.
enum class FileKind {
  kMissing,    // nothing there (a dangling symbolic link is kLink, not kMissing)
  kFile,       // a regular file
  kDirectory,  // a real directory
  kLink,       // a symbolic link (POSIX) or a symbolic link / junction (Windows)
  kOther,      // a device, socket, FIFO, ...
};

// Why read_file() failed, for callers that treat a missing file or text that is not UTF-8
// differently from other errors.
enum class ReadFailure {
  kNone,      // it did not fail
  kNotFound,  // the file (or a folder on the way) does not exist
  kNotUtf8,   // the bytes were read but are not valid UTF-8; the text is kNotUtf8Text
  kOther,     // anything else: permissions, a directory, an I/O error
};

// The error text of read_file() for content that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Permissions of a file the host writes. kOwnerOnly is for secrets (the credentials file): on
// POSIX the file gets mode 0600 before any byte is written, also when it replaces or truncates an
// existing file of another mode. kDefault: a new file gets the usual mode (0666 less the umask);
// an existing file that is replaced or truncated keeps its mode. Windows ignores the setting (the
// per-user folders are private already).
enum class FileMode { kDefault, kOwnerOnly };

// Reads the whole file and checks that it is valid UTF-8 (a byte-order mark is kept as it is).
// On failure returns the system's text (or kNotUtf8Text) and, when `failure` is given, stores
// why it failed there (kNone on success).
Result<std::string> read_file(const std::filesystem::path& path, ReadFailure* failure = nullptr);

// Reads the whole file as bytes, without the UTF-8 check.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `data` to `path`, creating the file or truncating an existing one. Not atomic: a reader
// may see a partial file, and a failure can leave one behind. Use replace_file_atomically() for
// files that must never be torn.
Status write_file(const std::filesystem::path& path, std::string_view data,
                  FileMode mode = FileMode::kDefault);

// The temporary path replace_file_atomically() uses by default: the target's whole file name
// with ".tmp" appended, in the same folder (config.yaml -> config.yaml.tmp).
std::filesystem::path default_temp_path(const std::filesystem::path& target);

// Atomic replace: writes `data` to `temp` (any file already there is replaced), flushes it to
// disk, then renames it over `target`; on POSIX the folder is flushed after the rename as well.
// A reader sees either the old target or the complete new one, never a torn file. `temp` must be
// in the same folder as `target` (a rename does not cross file systems). On failure returns the
// system's text; a temporary file whose writing failed is removed, one that was written but
// could not be renamed stays where it is. The target keeps its mode under FileMode::kDefault.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               const std::filesystem::path& temp,
                               FileMode mode = FileMode::kDefault);

// The same with default_temp_path(target) as the temporary.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               FileMode mode = FileMode::kDefault);

// Copies a regular file's bytes from `from` to `to`, replacing `to` if it exists (`to` keeps
// its mode when it existed; a new `to` gets the usual mode). Symbolic links are followed.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` and every missing folder above it. An existing directory is success; an
// existing non-directory at `path` is an error.
Status make_directories(const std::filesystem::path& path);

// As make_directories(), for a folder that holds one user's private data: on POSIX `path` itself
// is created with mode 0700, and an existing folder that its group or others may use is narrowed
// to 0700 (folders above `path` are created with the usual mode and never changed). Windows: as
// make_directories() (the per-user folders are private already).
Status make_private_directory(const std::filesystem::path& path);

// What lies at `path`, without following a final symbolic link or junction. A path that does
// not exist is kMissing, not an error; errors are other failures (permission denied on a folder
// on the way).
Result<FileKind> examine(const std::filesystem::path& path);

// True when `path` names an existing file, directory or other object, following symbolic links
// (a dangling link does not exist). Errors count as not existing.
bool path_exists(const std::filesystem::path& path);

struct DirEntry {
  std::string name;  // the file name only, UTF-8
  FileKind kind;     // as examine() reports it: links and junctions are kLink, never followed
};

// The entries of a directory, without "." and "..", sorted by name (byte order).
Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path);

}  // namespace tessaline
