#include "support/idna.h"

#include <idn2.h>

#include <memory>

namespace tessaline::url_detail {

std::optional<std::string> idna_label_to_ascii(std::string_view label) {
  const std::string input(label);  // libidn2 reads a NUL-terminated string
  uint8_t* output = nullptr;
  // Non-transitional, as the URL Standard asks: "ß" stays "ß" (xn--...) instead of becoming "ss".
  // libidn2 applies the UTS #46 mapping first and then checks the result (bidi and joiner rules
  // included), and decodes an "xn--" label to check it the same way.
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output,
                                IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, void (*)(void*)> owned(output, idn2_free);
  if (rc != IDN2_OK || output == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(output));
}

}  // namespace tessaline::url_detail
