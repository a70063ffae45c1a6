#pragma once

// Unpacking the Linux release archive: a gzip-compressed tar file of the whole program.

#include <cstdint>
#include <filesystem>

#include "support/result.h"

namespace tessaline {

// How much an archive may unpack to. A few megabytes of gzip can stand for gigabytes of zeros,
// and every file costs a flush to disk; the program is far below both.
struct UnpackLimits {
  std::uint64_t max_bytes = 1ull << 30;  // the file data, all files together: 1 GiB
  std::uint64_t max_entries = 10000;     // tar entries of any kind (long-name records included)
};

// Unpacks the tar archive at `archive` (gzip-compressed or plain; ustar, with GNU long names and
// pax path records) into the existing, empty folder `dest`. Only folders and regular files are
// taken; permissions keep the owner's and everyone's read and execute bits. Refuses, with a text
// that names the entry, anything else (links, devices), absolute names, names with "..", a name
// given twice, and a damaged or cut-off archive. Every file is flushed to disk before this
// returns. An archive past `limits` is refused before the entry that would go beyond them is
// written ("the update archive unpacks to more than <N> bytes", "the update archive holds more
// than <N> entries"). On failure `dest` may hold part of the archive; the caller removes it.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                     const UnpackLimits& limits = {});

}  // namespace tessaline
