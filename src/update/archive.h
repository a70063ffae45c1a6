#pragma once

// Unpacking the Linux release archive: a gzip-compressed tar file of the whole program.

#include <filesystem>

#include "support/result.h"

namespace tessaline {

// Unpacks the tar archive at `archive` (gzip-compressed or plain; ustar, with GNU long names and
// pax path records) into the existing, empty folder `dest`. Only folders and regular files are
// taken; permissions keep the owner's and everyone's read and execute bits. Refuses, with a text
// that names the entry, anything else (links, devices), absolute names, names with "..", a name
// given twice, and a damaged or cut-off archive. Every file is flushed to disk before this
// returns. On failure `dest` may hold part of the archive; the caller removes it.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace tessaline
