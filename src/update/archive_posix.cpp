/*
 * Reads the tar stream once, front to back, through zlib, and writes entries to disk as they are
 * met. unpack_tar_gz drives the loop: it reads and checks a header block, then hands the same
 * GzFile to write_entry or skip_data, which take the entry's data and its padding so that the
 * stream stands at the next header. A long-name or pax record makes no file; its name waits in
 * next_name for the next file or folder entry. The first failing Status ends the run, so the
 * stream position no longer matters after an error.
 */
#include "update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace tessaline {
namespace {

constexpr std::size_t kBlock = 512;

// Owns the zlib handle; copying is off because two owners would close it twice. gzread passes
// input without a gzip header through unchanged, which is how a plain tar takes the same path.
class GzFile {
 public:
  explicit GzFile(const std::filesystem::path& path) : file_(::gzopen(path.c_str(), "rb")) {}
  GzFile(const GzFile&) = delete;
  GzFile& operator=(const GzFile&) = delete;
  ~GzFile() {
    if (file_) ::gzclose(file_);
  }
  bool is_open() const { return file_ != nullptr; }

  // Reads exactly `size` bytes; false at the end of the data or on a damaged stream.
  bool read(char* out, std::size_t size) {
    while (size > 0) {
      // gzread takes an unsigned count but returns an int, so one request stays at 1 MiB, well
      // inside both. It may also return less than was asked, hence the loop.
      const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
      const int got = ::gzread(file_, out, chunk);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  gzFile file_;
};

Error damaged() { return make_error("the update archive is damaged or cut off"); }

// A tar text field that is completely full has no closing NUL, so the search for one must stop at
// the field's size.
std::string field(const char* data, std::size_t size) {
  return std::string(data, ::strnlen(data, size));
}

// Parses a numeric header field; nothing when it has no digits, holds stray characters or is too
// large. Octal "0000644" gives 420. Both forms stay below 2^63, so skip_data can round a size up
// to whole blocks without overflow.
std::optional<std::uint64_t> number(const char* data, std::size_t size) {
  // GNU tar writes large sizes in base 256, marked by the top bit of the first byte.
  if (static_cast<unsigned char>(data[0]) & 0x80) {
    std::uint64_t value = static_cast<unsigned char>(data[0]) & 0x7f;
    for (std::size_t i = 1; i < size; ++i) {
      // Tested before the shift: a value below 2^55 is still below 2^63 once it has taken in eight
      // more bits.
      if (value >> 55) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(data[i]);
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  bool any = false;
  for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(data[i] - '0');
    any = true;
  }
  // Only spaces and NULs may follow the digits, so "12x" is refused instead of being read as 10.
  for (; i < size; ++i) {
    if (data[i] != ' ' && data[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return value;
}

bool checksum_matches(const std::array<char, kBlock>& header) {
  const std::optional<std::uint64_t> stored = number(header.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The sum is defined with the checksum field itself counted as eight spaces. The other bytes
    // are added unsigned; with a signed char, a name holding bytes above 127 would give a
    // different sum.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The entry's name split into its parts, without "." parts; nothing when it is absolute or
// climbs out with "..".
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // Refused wherever it stands, even in "a/../b", which would stay inside, so no depth has to be
    // tracked.
    if (part == "..") return std::nullopt;
    // Doubled and trailing slashes give empty parts: "./a//b/" becomes "a", "b", and "./" becomes
    // an empty list, which the caller handles.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// The value of "path" in a pax extended header ("<length> <key>=<value>\n" records).
std::optional<std::string> pax_path(std::string_view records) {
  // A later path record replaces an earlier one. A malformed record ends the parsing, and whatever
  // was found before it is returned.
  std::optional<std::string> path;
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return path;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // The length counts the whole record, its own digits, the space and the newline included. In
    // "12 path=a/b\n" the space is at 2, so 12 - 2 - 2 = 8 characters remain, "path=a/b". A
    // smaller length would make that subtraction wrap; a larger one would reach past the data.
    if (length <= space + 1 || length > records.size()) return path;
    std::string_view record = records.substr(space + 1, length - space - 2);  // without "\n"
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

Status make_folder(const std::filesystem::path& path, const std::string& name) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  const int error = errno;
  struct stat st;
  // A folder that is already there is fine, since entries share parents and a folder's own entry
  // may come after its files. lstat does not follow links, so a link in the folder's place is an
  // error.
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_error("Could not unpack " + name + ": ", error);
}

Status write_entry(GzFile& in, const std::filesystem::path& path, const std::string& name,
                   std::uint64_t size, unsigned mode) {
  // O_EXCL lets the file system find duplicates, however the names are spelled. The file stays
  // private to the owner until its data is complete and fchmod sets the final permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return make_error("the update archive holds " + name + " twice");
    return last_os_error("Could not unpack " + name + ": ");
  }
  std::vector<char> buffer(1 << 16);
  Status status;
  std::uint64_t left = size;
  while (status && left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (!in.read(buffer.data(), chunk)) {
      status = damaged();
      break;
    }
    for (std::size_t done = 0; done < chunk;) {
      const ssize_t wrote = ::write(fd, buffer.data() + done, chunk - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        status = last_os_error("Could not unpack " + name + ": ");
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    left -= chunk;
  }
  // Read and execute bits for everyone as the archive gives them, write for the owner only.
  if (status && ::fchmod(fd, (mode & 0555) | 0200) != 0) {
    status = last_os_error("Could not unpack " + name + ": ");
  }
  // Comes after fchmod so that the flush covers the new permissions as well as the data.
  if (status && ::fsync(fd) != 0) status = last_os_error("Could not unpack " + name + ": ");
  ::close(fd);
  if (!status) return status;
  // The data is padded to whole blocks.
  const std::size_t padding = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
  std::array<char, kBlock> pad;
  // A size of 70000 leaves 368 bytes in the last block, so 144 bytes of padding follow; a size
  // that fills its blocks has none.
  if (padding && !in.read(pad.data(), padding)) return damaged();
  return {};
}

Status skip_data(GzFile& in, std::uint64_t size, std::string* keep) {
  // Rounds up to whole blocks: 600 bytes take 1024 in the stream, of which `keep` receives 512 and
  // then 88.
  const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
  // Header records (long names, pax records) are small; a huge one is a damaged archive.
  if (keep && size > (1u << 20)) return damaged();
  std::array<char, kBlock> block;
  for (std::uint64_t done = 0; done < padded; done += kBlock) {
    if (!in.read(block.data(), kBlock)) return damaged();
    if (keep && done < size) {
      keep->append(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done)));
    }
  }
  return {};
}

}  // namespace

Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                     const UnpackLimits& limits) {
  GzFile in(archive);
  if (!in.is_open()) return last_os_error("Could not read the update archive: ");
  std::optional<std::string> next_name;  // from a GNU long-name entry or a pax record
  std::array<char, kBlock> header;
  std::uint64_t entries = 0;
  std::uint64_t file_bytes = 0;
  while (true) {
    if (!in.read(header.data(), kBlock)) return damaged();
    // Must come before the checksum test, which a block of zeros fails because its checksum field
    // has no digits.
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) break;
    if (!checksum_matches(header)) {
      // A bad first block means the input was no tar at all; after a good header it means damage.
      return entries > 0 ? damaged() : make_error("the update archive is not a tar archive");
    }
    if (++entries > limits.max_entries) {
      return make_error("the update archive holds more than " + std::to_string(limits.max_entries) +
                        " entries");
    }
    const char type = header[156];
    const std::optional<std::uint64_t> size = number(header.data() + 124, 12);
    const std::optional<std::uint64_t> mode = number(header.data() + 100, 8);
    if (!size || !mode) return damaged();

    if (type == 'L' || type == 'x' || type == 'g') {
      std::string data;
      if (Status s = skip_data(in, *size, &data); !s) return s;
      // The GNU record's name ends with a NUL, which field() drops. A 'g' record is read past and
      // its content ignored.
      if (type == 'L') next_name = field(data.data(), data.size());
      if (type == 'x') {
        if (std::optional<std::string> path = pax_path(data)) next_name = std::move(path);
      }
      continue;
    }

    std::string name;
    if (next_name) {
      name = std::move(*next_name);
      next_name.reset();
    } else {
      // The prefix field is read only when the header carries the ustar mark.
      const std::string prefix = std::memcmp(header.data() + 257, "ustar", 5) == 0
                                     ? field(header.data() + 345, 155)
                                     : std::string();
      name = field(header.data(), 100);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::optional<std::vector<std::string>> parts = safe_parts(name);
    if (!parts) return make_error("the update archive holds an entry outside its folder: " + name);

    const bool is_file = type == '0' || type == '\0' || type == '7';
    if (!is_file && type != '5') {
      return make_error("the update archive holds " + name + ", which is neither a file nor a folder");
    }
    std::filesystem::path path = dest;
    // Parents are created here because an archive need not list a folder before its files. Written
    // as i + 1 so that an empty list does not wrap below zero.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      path /= (*parts)[i];
      if (Status s = make_folder(path, name); !s) return s;
    }
    if (parts->empty()) {
      // The archive's own top folder ("./").
      if (is_file) return make_error("the update archive holds a file without a name");
      continue;
    }
    path /= parts->back();
    if (type == '5') {
      if (Status s = make_folder(path, name); !s) return s;
      continue;
    }
    // file_bytes stays at or below max_bytes, so the subtraction cannot wrap; an archive that
    // exactly reaches the limit passes.
    if (*size > limits.max_bytes - file_bytes) {
      return make_error("the update archive unpacks to more than " +
                        std::to_string(limits.max_bytes) + " bytes");
    }
    file_bytes += *size;
    if (Status s = write_entry(in, path, name, *size, static_cast<unsigned>(*mode)); !s) return s;
  }
  if (entries == 0) return make_error("the update archive is empty");
  return {};
}

}  // namespace tessaline
