/*
 * Renders a connection snapshot as one line of space-separated fields, leaving out the digest when
 * the peer has none.
 */
#include "platform/net/connection_info.h"

namespace zyn::net {

std::string ConnectionInfo::to_string() const {
  std::string out = "id:" + std::to_string(id);
  out += direction == ConnectionDirection::ACCEPTED ? " accepted" : " outgoing";
  out += " ep:" + endpoint.uri();
  out += " local:" + local_endpoint.uri();
  out += " remote:" + remote_endpoint.uri();
  if (const auto& digest = peer_authentication.certificate_sha256_digest()) {
    static const char kHex[] = "0123456789abcdef";
    out += " peer-sha256:";
    for (uint8_t b : *digest) {
      // High half first, so byte 0xab prints as "ab".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace zyn::net
