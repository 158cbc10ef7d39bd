/*
 * Joins certificate chains into PEM text and checks a chain that should be one self-signed
 * certificate. The checks run from the chain's shape through signature and validity to key size
 * and digest, and the first failure is returned: an expired certificate with a weak key reports
 * EXPIRED.
 */
#include "platform/net/x509_validator.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace zyn::net {

std::optional<std::string> X509Validator::GetCertStrFromX509Stack(const std::vector<X509CertificatePtr>& chain) {
  if (chain.empty()) return std::nullopt;
  std::string out;
  for (const auto& cert : chain) {
    // One null or unencodable certificate fails the whole chain, so a caller never gets a
    // shortened one.
    if (!cert) return std::nullopt;
    std::string pem = cert->ToPemData();
    if (pem.empty()) return std::nullopt;
    out += pem;
  }
  return out;
}

std::optional<std::string> X509Validator::GetCertStrFromX509Stack(const STACK_OF(X509) * stack) {
  // A null stack becomes an empty list and so gives nullopt.
  return GetCertStrFromX509Stack(X509Certificate::FromX509StackToVector(stack));
}

ValidationStatus X509Validator::ValidateSelfSignedCert(const std::vector<X509CertificatePtr>& chain, int64_t now) {
  if (chain.empty() || !chain[0]) return EMPTY_CHAIN;
  if (chain.size() != 1) return NOT_SELF_SIGNED;
  X509* x = chain[0]->x509();
  if (X509_check_issued(x, x) != X509_V_OK) return NOT_SELF_SIGNED;
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (!key) return MALFORMED;
  int verified = X509_verify(x, key);
  ERR_clear_error();
  if (verified != 1) return BAD_SIGNATURE;

  // Negative values of `now`, like 0, select the current clock.
  time_t at = now > 0 ? static_cast<time_t>(now) : time(nullptr);
  int before = X509_cmp_time(X509_get0_notBefore(x), &at);
  int after = X509_cmp_time(X509_get0_notAfter(x), &at);
  // X509_cmp_time returns 0 only for an error; equal times count as earlier. With `at` = 1000, a
  // notBefore of 1000 passes, while a notAfter of 1000 is already EXPIRED.
  if (before == 0 || after == 0) return MALFORMED;
  if (before > 0) return NOT_YET_VALID;
  if (after < 0) return EXPIRED;

  int bits = EVP_PKEY_get_bits(key);
  int type = EVP_PKEY_get_base_id(key);
  // Sizes are compared per key family: a P-256 key has 256 bits and passes, a P-224 key does not.
  // Types outside both branches, such as Ed25519, get no size check.
  if (type == EVP_PKEY_EC) {
    if (bits < 256) return WEAK_KEY;
  } else if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS || type == EVP_PKEY_DSA) {
    if (bits < 2048) return WEAK_KEY;
  }
  int md_nid = NID_undef;
  if (X509_get_signature_info(x, &md_nid, nullptr, nullptr, nullptr) == 1) {
    if (md_nid == NID_md5 || md_nid == NID_sha1 || md_nid == NID_md5_sha1) return WEAK_SIGNATURE_DIGEST;
  }
  ERR_clear_error();
  return VALID;
}

const char* X509Validator::GetValidationStatusStr(int status) {
  switch (status) {
    case VALID:
      return "VALID";
    case EMPTY_CHAIN:
      return "EMPTY_CHAIN";
    case NOT_SELF_SIGNED:
      return "NOT_SELF_SIGNED";
    case BAD_SIGNATURE:
      return "BAD_SIGNATURE";
    case NOT_YET_VALID:
      return "NOT_YET_VALID";
    case EXPIRED:
      return "EXPIRED";
    case WEAK_KEY:
      return "WEAK_KEY";
    case WEAK_SIGNATURE_DIGEST:
      return "WEAK_SIGNATURE_DIGEST";
    case MALFORMED:
      return "MALFORMED";
    case INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

}  // namespace zyn::net
