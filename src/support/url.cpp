/*
 * Parses text into a Url in the manner of the WHATWG URL Standard and writes one back with href().
 * parse_url strips and decodes the input, then a one-use Parser walks the code points by index,
 * one state handler per step. The handlers share the index, a scratch buffer and the Url being
 * built; stepping the index back hands the current code point to the next state. A state must
 * leave the buffer empty unless the next one is meant to go on with it. Relative references take
 * their missing parts from the base, and a handler that returns false ends the parse without a
 * result.
 */
#include "support/url.h"

#include <algorithm>
#include <cstddef>

#include "support/url_host.h"

namespace tessaline {
namespace {

using url_detail::CodePoints;
using url_detail::EncodeSet;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_digit;

// Marks the end of input. It lies above 0x10FFFF, the last Unicode code point, so it cannot equal
// a real character and handlers can compare against it like any other.
constexpr char32_t kEof = 0xFFFFFFFF;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Doubles as the list of special schemes, apart from "file", which has no default port. A scheme
// added here also gets the special treatment: backslashes act as slashes and an empty host is
// refused.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Path buffers hold ASCII only by the time they are stored (percent-encoding saw to that).
std::string narrow(const CodePoints& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out += static_cast<char>(c);
  return out;
}

std::string ascii_lowered(const CodePoints& text) {
  std::string out;
  for (char32_t c : text) out += static_cast<char>(ascii_lower(c) & 0x7F);
  return out;
}

// A dot may also be spelled "%2e" or "%2E", hence the lowering; the longest match has three
// characters.
bool is_single_dot_segment(const CodePoints& segment) {
  const std::string s = ascii_lowered(segment);
  return segment.size() <= 3 && (s == "." || s == "%2e");
}

bool is_double_dot_segment(const CodePoints& segment) {
  const std::string s = ascii_lowered(segment);
  return segment.size() <= 6 && (s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e");
}

// Takes "C:" and "C|" alike. path() turns the bar into a colon when it stores the segment, so
// stored paths are tested with the stricter form below.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The drive must fill a whole segment: "C:/x" and "C|?q" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The basic URL parser's state machine: one member function per state, each returning false
// where the standard returns failure.
class Parser {
 public:
  Parser(CodePoints input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      if (!step()) return std::nullopt;
      if (pointer_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  char32_t c() const {
    return pointer_ >= 0 && pointer_ < static_cast<std::ptrdiff_t>(input_.size()) ? input_[pointer_] : kEof;
  }
  bool remaining_starts_with(char32_t next) const {
    const auto at = static_cast<std::size_t>(pointer_ + 1);
    return at < input_.size() && input_[at] == next;
  }
  // substr throws for a start past the end, so the start is capped and the end of input gives an
  // empty view.
  std::u32string_view rest() const {
    return std::u32string_view(input_).substr(std::min(static_cast<std::size_t>(pointer_), input_.size()));
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // Needs url_.scheme in place: a backslash ends the authority for "http" but is ordinary text for
  // "sc".
  bool ends_authority(char32_t ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  void shorten_path() {
    std::vector<std::string>& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  bool step() {
    switch (state_) {
      case State::kSchemeStart: return scheme_start();
      case State::kScheme: return scheme();
      case State::kNoScheme: return no_scheme();
      case State::kSpecialRelativeOrAuthority: return special_relative_or_authority();
      case State::kPathOrAuthority: return path_or_authority();
      case State::kRelative: return relative();
      case State::kRelativeSlash: return relative_slash();
      case State::kSpecialAuthoritySlashes: return special_authority_slashes();
      case State::kSpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes();
      case State::kAuthority: return authority();
      case State::kHost: return host();
      case State::kPort: return port();
      case State::kFile: return file();
      case State::kFileSlash: return file_slash();
      case State::kFileHost: return file_host();
      case State::kPathStart: return path_start();
      case State::kPath: return path();
      case State::kOpaquePath: return opaque_path();
      case State::kQuery: return query();
      case State::kFragment: return fragment();
    }
    return false;
  }

  bool scheme_start() {
    if (is_ascii_alpha(c())) {
      buffer_ += ascii_lower(c());
      state_ = State::kScheme;
    } else {
      state_ = State::kNoScheme;
      --pointer_;
    }
    return true;
  }

  bool scheme() {
    const char32_t ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_ += ascii_lower(ch);
      return true;
    }
    if (ch != ':') {
      // Not a scheme after all: read the whole input again as a relative reference.
      buffer_.clear();
      state_ = State::kNoScheme;
      // run() advances before the next step, so -1 makes that step read index 0.
      pointer_ = -1;
      return true;
    }
    url_.scheme = narrow(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::kFile;
    } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
      state_ = State::kSpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path = "";
      state_ = State::kOpaquePath;
    }
    return true;
  }

  // A relative reference fails without a base. A base with an opaque path, such as "sc:x", has no
  // segments to resolve against, so it accepts a reference that starts with "#" and no other.
  bool no_scheme() {
    if (base_ == nullptr || (base_->opaque_path && c() != '#')) return false;
    if (base_->opaque_path) {
      url_.scheme = base_->scheme;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      url_.fragment = "";
      state_ = State::kFragment;
    } else {
      state_ = base_->scheme == "file" ? State::kFile : State::kRelative;
      --pointer_;
    }
    return true;
  }

  bool special_relative_or_authority() {
    if (c() == '/' && remaining_starts_with('/')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::kRelative;
      --pointer_;
    }
    return true;
  }

  bool path_or_authority() {
    if (c() == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --pointer_;
    }
    return true;
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool relative() {
    url_.scheme = base_->scheme;
    const char32_t ch = c();
    if (ch == '/' || (special() && ch == '\\')) {
      state_ = State::kRelativeSlash;
      return true;
    }
    copy_authority_from_base();
    url_.path = base_->path;
    url_.query = base_->query;
    if (ch == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    } else if (ch != kEof) {
      url_.query.reset();
      shorten_path();
      state_ = State::kPath;
      --pointer_;
    }
    return true;
  }

  bool relative_slash() {
    const char32_t ch = c();
    if (special() && (ch == '/' || ch == '\\')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
    } else if (ch == '/') {
      state_ = State::kAuthority;
    } else {
      copy_authority_from_base();
      state_ = State::kPath;
      --pointer_;
    }
    return true;
  }

  bool special_authority_slashes() {
    if (c() == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    return true;
  }

  bool special_authority_ignore_slashes() {
    if (c() != '/' && c() != '\\') {
      state_ = State::kAuthority;
      --pointer_;
    }
    return true;
  }

  bool authority() {
    const char32_t ch = c();
    if (ch == '@') {
      // Everything before the last "@" is userinfo; an earlier "@" belongs to it, encoded.
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      at_sign_seen_ = true;
      // The first colon splits name from password, and the flag outlasts this loop: for "a:b@c@h"
      // the second pass adds "%40c" to the password, which ends as "b%40c".
      for (char32_t code_point : buffer_) {
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        url_detail::percent_encode(code_point, EncodeSet::kUserinfo,
                                   password_token_seen_ ? url_.password : url_.username);
      }
      buffer_.clear();
    } else if (ends_authority(ch)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += ch;
    }
    return true;
  }

  // A colon ends the host only outside brackets, since an IPv6 address such as "[::1]" contains
  // colons. An empty host before a port fails for every scheme; without a port, this check refuses
  // it for special schemes alone.
  bool host() {
    const char32_t ch = c();
    if (ch == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      url_.host = url_detail::parse_host(buffer_, !special());
      if (!url_.host) return false;
      buffer_.clear();
      state_ = State::kPort;
    } else if (ends_authority(ch)) {
      --pointer_;
      if (special() && buffer_.empty()) return false;
      url_.host = url_detail::parse_host(buffer_, !special());
      if (!url_.host) return false;
      buffer_.clear();
      state_ = State::kPathStart;
    } else {
      if (ch == '[') inside_brackets_ = true;
      if (ch == ']') inside_brackets_ = false;
      buffer_ += ch;
    }
    return true;
  }

  bool port() {
    const char32_t ch = c();
    if (is_ascii_digit(ch)) {
      buffer_ += ch;
      return true;
    }
    if (!ends_authority(ch)) return false;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      // The range is tested after each digit, so value never exceeds 655359 and a long run of
      // digits cannot overflow it. Leading zeros do no harm: "00080" is 80.
      for (char32_t digit : buffer_) {
        value = value * 10 + (digit - '0');
        if (value > 65535) return false;
      }
      const auto port = static_cast<std::uint16_t>(value);
      if (port == default_port(url_.scheme)) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pointer_;
    return true;
  }

  bool file() {
    url_.scheme = "file";
    url_.host = "";
    const char32_t ch = c();
    if (ch == '/' || ch == '\\') {
      state_ = State::kFileSlash;
      return true;
    }
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (ch == '?') {
        url_.query = "";
        state_ = State::kQuery;
        return true;
      }
      if (ch == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
        return true;
      }
      if (ch == kEof) return true;
      url_.query.reset();
      if (starts_with_windows_drive_letter(rest())) {
        url_.path.clear();
      } else {
        shorten_path();
      }
    }
    state_ = State::kPath;
    --pointer_;
    return true;
  }

  bool file_slash() {
    const char32_t ch = c();
    if (ch == '/' || ch == '\\') {
      state_ = State::kFileHost;
      return true;
    }
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(rest()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::kPath;
    --pointer_;
    return true;
  }

  bool file_host() {
    const char32_t ch = c();
    if (ch != kEof && ch != '/' && ch != '\\' && ch != '?' && ch != '#') {
      buffer_ += ch;
      return true;
    }
    // Done before the cases part, so whichever state follows sees the character that ended the
    // host.
    --pointer_;
    // The drive branch leaves buffer_ filled on purpose: path() goes on with it and stores it as a
    // segment.
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x" names a drive, not a host: the letter becomes the first path segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host = "";
      state_ = State::kPathStart;
    } else {
      std::optional<std::string> host = url_detail::parse_host(buffer_, false);
      if (!host) return false;
      if (*host == "localhost") host = "";
      url_.host = std::move(host);
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return true;
  }

  bool path_start() {
    const char32_t ch = c();
    if (special()) {
      state_ = State::kPath;
      if (ch != '/' && ch != '\\') --pointer_;
    } else if (ch == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    } else if (ch != kEof) {
      state_ = State::kPath;
      if (ch != '/') --pointer_;
    }
    return true;
  }

  // Characters are percent-encoded as they are buffered, so the segment tests below see the
  // encoded spelling. A slash, "?", "#" or the end closes a segment.
  bool path() {
    const char32_t ch = c();
    const bool slash = ch == '/' || (special() && ch == '\\');
    if (!slash && ch != kEof && ch != '?' && ch != '#') {
      std::string encoded;
      url_detail::percent_encode(ch, EncodeSet::kPath, encoded);
      buffer_.append(encoded.begin(), encoded.end());
      return true;
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A dot segment that closes the path leaves an empty last one, which keeps the trailing
      // slash: "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // Only the first segment of a file URL can be a drive. Storing "C|" as "C:" gives it the
      // form that shorten_path() protects.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(narrow(buffer_));
    }
    buffer_.clear();
    if (ch == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    }
    return true;
  }

  // Entered from scheme(), which has already set opaque_path. Slashes and dots mean nothing here,
  // so the text is appended one code point at a time and never split.
  bool opaque_path() {
    const char32_t ch = c();
    if (ch == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    } else if (ch == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
      // A space that ends the path stays encoded, so that the path still ends in it once the
      // query or fragment is gone (and the URL serialises back to itself).
      *url_.opaque_path += "%20";
    } else if (ch != kEof) {
      url_detail::percent_encode(ch, EncodeSet::kC0Control, *url_.opaque_path);
    }
    return true;
  }

  bool query() {
    const char32_t ch = c();
    if (ch == '#' || ch == kEof) {
      *url_.query += url_detail::percent_encode(buffer_, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
      buffer_.clear();
      if (ch == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      }
    } else {
      buffer_ += ch;
    }
    return true;
  }

  // The last state: nothing leaves it, so a further "#" is ordinary text.
  bool fragment() {
    if (c() != kEof) url_detail::percent_encode(c(), EncodeSet::kFragment, *url_.fragment);
    return true;
  }

  CodePoints input_;
  // Not owned, and null without a base. The relative states use it unchecked, because scheme() and
  // no_scheme() enter them only when it is set.
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  CodePoints buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed, because a state may step back to -1 before run() advances it.
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// No segments give "", a single empty one gives "/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Absent and empty parts differ: an empty host still writes "//" and an empty query still writes
// "?". Userinfo and port are written only along with a host, and a password without a username
// comes out as ":pw@".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, "sc:/.//p" would come back as "sc://p", whose "p" reads as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Trims both ends, then removes tabs and line breaks everywhere, so a scheme broken over two lines
// is read as one word. The backward search stops at the first kept byte, so input made only of
// spaces gives an empty string.
std::string strip_url_input(std::string_view input) {
  // C0 controls and spaces are single bytes in UTF-8 and never part of a longer sequence, so the
  // bytes can be stripped before decoding.
  auto first = std::find_if_not(input.begin(), input.end(), is_c0_control_or_space);
  auto last = std::find_if_not(input.rbegin(), std::make_reverse_iterator(first), is_c0_control_or_space);
  std::string stripped(first, last.base());
  std::erase_if(stripped, is_tab_or_newline);
  return stripped;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return Parser(url_detail::utf8_decode(strip_url_input(input)), base).run();
}

}  // namespace tessaline
