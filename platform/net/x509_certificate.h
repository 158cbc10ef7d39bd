// zyn::net::X509Certificate: one X.509 certificate, shared by reference count
// (X509CertificatePtr) between the TLS layer, peer authentications and the
// configuration that holds controller and hub certificates.
//
// A certificate is immutable after construction; const methods may be called
// from several threads. The PEM readers raise std::runtime_error for
// unreadable or malformed input; everything else reports errors as values.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/runtime/ref_counted.h"

namespace zyn::net {

class X509Certificate;
using X509CertificatePtr = boost::intrusive_ptr<X509Certificate>;
using Sha256Digest = std::array<uint8_t, 32>;

class X509Certificate : public RefCounted<X509Certificate> {
 public:
  // Takes a reference of its own on `x509` (which must not be null).
  static X509CertificatePtr FromX509(X509* x509);

  // Every certificate of the PEM text, in order. Throws std::runtime_error
  // when the text holds no certificate or a malformed one.
  static std::vector<X509CertificatePtr> FromPemDataNew(const std::string& pem);
  // The same without throwing: on failure an empty list and `ec` set to
  // invalid_argument (generic category).
  static std::vector<X509CertificatePtr> FromPemDataNew(const std::string& pem, boost::system::error_code& ec);
  // The same for the PEM file at `path`; also throws when it cannot be read.
  static std::vector<X509CertificatePtr> FromPemFileNew(const std::string& path);

  // One handle per certificate of `stack`, in stack order; empty for null.
  static std::vector<X509CertificatePtr> FromX509StackToVector(const STACK_OF(X509) * stack);

  // True when `chain` is one certificate that is self-signed.
  static bool IsSelfSignedCert(const std::vector<X509CertificatePtr>& chain);

  ~X509Certificate() override;
  X509Certificate(const X509Certificate&) = delete;
  X509Certificate& operator=(const X509Certificate&) = delete;

  X509* x509() const { return x509_; }

  // The certificate in PEM form ("-----BEGIN CERTIFICATE-----...").
  std::string ToPemData() const;
  // The DER encoding.
  std::string ToDerData() const;

  // SHA-256 of the DER encoding (what `openssl x509 -fingerprint -sha256` shows).
  const Sha256Digest& sha256_digest() const { return sha256_; }

  // The end of the validity period, in seconds since the epoch.
  int64_t GetCertExpirationTimeStamp() const;
  // The start of the validity period, in seconds since the epoch.
  int64_t GetCertStartTimeStamp() const;

  // Subject and issuer names match and the certificate's key verifies its own
  // signature.
  bool IsSelfSignedCert() const;

  std::string SubjectName() const;
  std::string IssuerName() const;
  // One line for logs: subject, issuer, serial and validity.
  std::string ToString() const;

 private:
  explicit X509Certificate(X509* x509);

  X509* x509_;
  Sha256Digest sha256_{};
};

// Two certificates are equal when their DER encodings are.
bool operator==(const X509Certificate& a, const X509Certificate& b);
bool operator!=(const X509Certificate& a, const X509Certificate& b);

}  // namespace zyn::net
