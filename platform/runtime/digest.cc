/*
 * Turns digest bytes into lower-case hexadecimal; the array overload forwards to the view
 * overload.
 */
#include "platform/runtime/digest.h"

namespace zyn::crypto {

std::string DigestToHexString(array_view<const uint8_t> digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  size_t i = 0;
  for (uint8_t b : digest) {
    // High four bits first: 0xa5 gives 'a' (10), then '5'.
    out[i++] = kDigits[b >> 4];
    out[i++] = kDigits[b & 0x0f];
  }
  return out;
}

std::string DigestToHexString(const std::array<uint8_t, 32>& digest) {
  return DigestToHexString(array_view<const uint8_t>(digest.data(), digest.size()));
}

}  // namespace zyn::crypto
