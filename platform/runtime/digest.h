// zyn::crypto::DigestToHexString: the text form of a digest, two lower-case
// hexadecimal digits per byte in byte order, no separators (a 32-byte SHA-256
// digest gives 64 characters). Stateless; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/runtime/array_view.h"

namespace zyn::crypto {

std::string DigestToHexString(const std::array<uint8_t, 32>& digest);
std::string DigestToHexString(array_view<const uint8_t> digest);

}  // namespace zyn::crypto
