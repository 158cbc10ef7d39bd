/*
 * Defines the process-wide cipher suite and curve settings, each starting from its built-in
 * default.
 */
#include "platform/net/approved_tls.h"

namespace zyn::crypto::tls {

std::string APPROVED_TLS12_CIPHER_SUITES = kDefaultTls12CipherSuites;
std::string APPROVED_TLS13_CIPHER_SUITES = kDefaultTls13CipherSuites;
std::string APPROVED_TLS_CURVES = kDefaultTlsCurves;

}  // namespace zyn::crypto::tls
