// zyn::net::CertificateValidationPolicy: how a security context checks the
// certificate of its TLS peer beyond the chain itself. A plain record.
//
// Whatever these fields say, a peer is accepted only when its chain verifies
// against the context's trust store or its certificate is one of the
// context's SHA-256 pins; a context with neither refuses every peer.
#pragma once

#include <cstdint>

namespace zyn::net {

struct CertificateValidationPolicy {
  // Client side: the server certificate must name the host connected to
  // (DNS name or IP address in subjectAltName). 0 turns the name check off;
  // the chain or pin check stays.
  uint32_t check_peer_name = 1;
  // Longest chain accepted, intermediates included.
  int max_chain_depth = 10;
};

}  // namespace zyn::net
