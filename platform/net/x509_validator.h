// zyn::net::X509Validator: checks on certificate chains outside a TLS
// handshake (the revocation manager's self-signed checks), and the chain's
// PEM text. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/x509_certificate.h"

namespace zyn::net {

// Outcome of a local validation; 0 is valid. Values of 9 and above are
// failures that are not about the certificate itself.
enum ValidationStatus : int {
  VALID = 0,
  EMPTY_CHAIN = 1,
  NOT_SELF_SIGNED = 2,  // not one self-issued certificate
  BAD_SIGNATURE = 3,    // its own key does not verify it
  NOT_YET_VALID = 4,
  EXPIRED = 5,
  WEAK_KEY = 6,               // RSA/DSA below 2048 bits, EC below 256
  WEAK_SIGNATURE_DIGEST = 7,  // MD5 or SHA-1
  MALFORMED = 8,              // unreadable validity or key
  INTERNAL_ERROR = 9,
};

class X509Validator {
 public:
  // The PEM text of every certificate of `chain`, in order; nullopt for an
  // empty chain or one that cannot be encoded.
  static std::optional<std::string> GetCertStrFromX509Stack(const std::vector<X509CertificatePtr>& chain);
  static std::optional<std::string> GetCertStrFromX509Stack(const STACK_OF(X509) * stack);

  // Validates a chain that should be one self-signed certificate: self
  // signature, validity period at `now` (seconds since the epoch; 0 = now),
  // key strength and signature digest.
  static ValidationStatus ValidateSelfSignedCert(const std::vector<X509CertificatePtr>& chain, int64_t now = 0);

  // A static text for `status` ("VALID", "EXPIRED", ...; "UNKNOWN" otherwise).
  static const char* GetValidationStatusStr(int status);
};

}  // namespace zyn::net
