#include "support/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace tessaline::url_detail {
namespace {

using Uts46 = std::unique_ptr<UIDNA, decltype(&uidna_close)>;

// The URL Standard's options. ICU has no switch for CheckHyphens or VerifyDnsLength: it always
// checks both and reports them among the errors, which ignored_errors() then leaves out.
constexpr uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                              UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;

constexpr uint32_t ignored_errors() {
  // VerifyDnsLength: empty labels and the length limits of DNS.
  return UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
         // CheckHyphens: hyphens at either end and in the third and fourth place.
         UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
}

// Opened once; ICU's UTS #46 object is immutable and may be used by several threads at once.
// nullptr when ICU cannot open it (its data missing), which refuses every domain that needs it.
const UIDNA* uts46() {
  static const Uts46 idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(kOptions, &error);
    if (U_FAILURE(error)) opened = nullptr;
    return Uts46(opened, uidna_close);
  }();
  return idna.get();
}

}  // namespace

std::optional<std::string> idna_domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() - 64)) {
    return std::nullopt;
  }
  // Punycode makes a label longer than its UTF-8 form only by its prefix and a few digits; a
  // second try with the size ICU asks for covers whatever the first guess missed.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~ignored_errors()) != 0 || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // A label whose only faults are the ignored ones is still encoded; anything else left in
    // Unicode would be a fault ICU did not report.
    for (char c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace tessaline::url_detail
