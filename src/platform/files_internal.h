#pragma once

// What files_posix.cpp and files_win.cpp share: the temporaries of an atomic replace and the
// lock that keeps two writers of one file apart. Not for use outside platform/files*.

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace tessaline::files_internal {

// A temporary name that no other write uses: `stem`, ".", this process's id, "-" and a counter
// of the process (config.yaml.tmp.4211-7). Two writers of one file, in one process or two, never
// pick the same name; a leftover of an earlier process with the same id is refused by the
// exclusive create and the next name is taken.
std::filesystem::path unique_temp_path(const std::filesystem::path& stem);

// The id of this process (per OS).
std::uint64_t this_process_id();

// How often a writer tries a new temporary name when the one it picked exists already.
inline constexpr int kTempNameAttempts = 64;

// The lock every writer of `target` holds while it writes and renames. One process writes a file
// at a time, so the last replace that started is the one that stays; writers of other files
// rarely share a lock.
std::mutex& writer_lock(const std::filesystem::path& target);

}  // namespace tessaline::files_internal
