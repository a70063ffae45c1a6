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
// APIs, so any Unicode name works. All functions are safe for concurrent use by multiple threads;
// replace_file_atomically() and copy_regular_file() serialise writers of the same target within
// the process (write_file() does not). Names differ from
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
// an existing file that is replaced or truncated keeps its mode. kOwnerOnlyWhenNew: a new file
// gets 0600, an existing one keeps its mode (how Claude Code treats its own configuration).
// Windows ignores the setting (the per-user folders are private already).
enum class FileMode { kDefault, kOwnerOnly, kOwnerOnlyWhenNew };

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

// The stem of the temporaries replace_file_atomically() uses by default: the target's whole file
// name with ".tmp" appended, in the same folder (config.yaml -> config.yaml.tmp).
std::filesystem::path default_temp_path(const std::filesystem::path& target);

// True when `name` is a temporary an atomic replace with the temporary stem `stem` may leave
// behind: the stem itself (what earlier versions wrote) or the stem followed by the unique
// suffix each write adds ("config.yaml.tmp", "config.yaml.tmp.4211-7"; not
// "config.yaml.tmp.bak"). Both are file names, not paths.
bool is_temporary_name(std::string_view name, std::string_view stem);

// Atomic replace: writes `data` to a new temporary file beside `target`, named `temp_stem`
// followed by a suffix no other write uses (created exclusively, so a link or file already there
// is never written through), flushes it to disk, then renames it over `target`; on POSIX the
// folder is flushed after the rename as well. Writers of the same target in this process take
// turns, and writers in other processes use other temporaries, so concurrent replaces never
// break each other: the target is the complete text of one of them. A reader sees either the old
// target or the complete new one, never a torn file. `temp_stem` must be in the same folder as
// `target` (a rename does not cross file systems). A link at `target` is replaced, not followed.
// On failure returns the system's text and removes the temporary; the target is as it was. The
// target keeps its mode under FileMode::kDefault and kOwnerOnlyWhenNew.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               const std::filesystem::path& temp_stem,
                               FileMode mode = FileMode::kDefault);

// The same with default_temp_path(target) as the temporary stem.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               FileMode mode = FileMode::kDefault);

// Copies a regular file from `from` to `to` through a temporary beside `to` that is renamed over
// it, so whatever is at `to` is replaced and never written through: a symbolic link there is
// replaced by the copy, and the file it pointed to stays as it was. The copy gets `from`'s
// permission bits (POSIX; not set-user-ID and the like); a link at `from` is followed. On
// failure the temporary is removed and `to` is as it was.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the symbolic link or junction at `path` itself, never what it points to. Fails (with
// the system's text for "Invalid argument" on POSIX) when `path` is not a link.
Status remove_link(const std::filesystem::path& path);

// Where `path` leads when its final component is a symbolic link: the link's target, followed
// through further links (relative targets are taken from the link's folder), up to the system's
// limit on links. `path` itself when it is not a link or does not exist; the final target need
// not exist. Windows: `path` itself (links there are left to the atomic replace).
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path);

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
