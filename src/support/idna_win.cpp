#include "support/idna.h"

#include <windows.h>

#include <vector>

namespace tessaline::url_detail {
namespace {

// A DNS label has at most 63 characters; the buffers leave room for what a conversion may
// return before it is checked.
constexpr int kBufferSize = 256;

std::optional<std::wstring> to_utf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), wide);
  return out;
}

std::optional<std::wstring> to_ascii(const std::wstring& label) {
  std::vector<wchar_t> out(kBufferSize);
  const int written = ::IdnToAscii(0, label.data(), static_cast<int>(label.size()), out.data(), kBufferSize);
  if (written <= 0) return std::nullopt;
  std::wstring ascii(out.data(), static_cast<std::size_t>(written));
  for (wchar_t& c : ascii) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return ascii;
}

std::optional<std::string> label_to_ascii(const std::wstring& label) {
  if (label.empty()) return std::string();
  std::optional<std::wstring> ascii = to_ascii(label);
  if (!ascii) return std::nullopt;
  if (ascii->rfind(L"xn--", 0) == 0) {
    // Not every Windows version checks an "xn--" label that arrives in ASCII: decode it and
    // encode it again, so that only real Punycode of a valid label passes.
    std::vector<wchar_t> decoded(kBufferSize);
    const int length = ::IdnToUnicode(0, ascii->data(), static_cast<int>(ascii->size()),
                                      decoded.data(), kBufferSize);
    if (length <= 0) return std::nullopt;
    std::optional<std::wstring> again =
        to_ascii(std::wstring(decoded.data(), static_cast<std::size_t>(length)));
    if (!again || *again != *ascii) return std::nullopt;
  }
  std::string out;
  for (wchar_t c : *ascii) {
    if (c >= 0x80) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

bool is_ascii_without_punycode(const std::wstring& label) {
  for (wchar_t c : label) {
    if (c >= 0x80) return false;
  }
  return !(label.size() >= 4 && (label[0] == L'x' || label[0] == L'X') &&
           (label[1] == L'n' || label[1] == L'N') && label[2] == L'-' && label[3] == L'-');
}

// UTS #46 maps these full stops to "." before it splits a domain into labels.
bool is_label_separator(wchar_t c) {
  return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

}  // namespace

std::optional<std::string> idna_domain_to_ascii(std::string_view domain) {
  std::optional<std::wstring> wide = to_utf16(domain);
  if (!wide) return std::nullopt;
  // IdnToAscii refuses empty labels and long names, which the URL Standard allows, so the domain
  // goes to it label by label; an ASCII label that is no Punycode only needs lower-casing.
  std::string out;
  std::wstring label;
  for (std::size_t i = 0; i <= wide->size(); ++i) {
    if (i < wide->size() && !is_label_separator((*wide)[i])) {
      label += (*wide)[i];
      continue;
    }
    std::optional<std::string> converted;
    if (is_ascii_without_punycode(label)) {
      converted.emplace();
      for (wchar_t c : label) converted->push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    } else {
      converted = label_to_ascii(label);
    }
    if (!converted) return std::nullopt;
    out += *converted;
    if (i < wide->size()) out += '.';
    label.clear();
  }
  return out;
}

}  // namespace tessaline::url_detail
