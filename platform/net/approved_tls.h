// zyn::crypto::tls: the approved TLS cipher suites and curves, in OpenSSL's
// list syntax, that every security context of this system is built with.
//
// They are settings: the process may replace them at start-up, before any
// context is built; after that they are only read.
#pragma once

#include <string>

namespace zyn::crypto::tls {

// TLS 1.2: forward-secret AEAD suites only.
extern std::string APPROVED_TLS12_CIPHER_SUITES;
// TLS 1.3 suites.
extern std::string APPROVED_TLS13_CIPHER_SUITES;
// Key-exchange groups.
extern std::string APPROVED_TLS_CURVES;

inline constexpr const char* kDefaultTls12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kDefaultTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kDefaultTlsCurves = "X25519:P-256:P-384:P-521";

}  // namespace zyn::crypto::tls
