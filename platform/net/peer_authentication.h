// zyn::net::PeerAuthentication: what a connection learned of its peer's
// identity: the certificate the peer presented (null when none) and its
// SHA-256 digest. A small value, copied freely; the certificate is shared.
#pragma once

#include <optional>

#include "platform/net/x509_certificate.h"

namespace zyn::net {

class PeerAuthentication {
 public:
  PeerAuthentication() = default;
  explicit PeerAuthentication(X509CertificatePtr certificate) : certificate_(std::move(certificate)) {
    if (certificate_) digest_ = certificate_->sha256_digest();
  }

  // The peer's certificate, null when the peer presented none.
  const X509CertificatePtr& certificate() const { return certificate_; }
  // SHA-256 of the peer certificate's DER form; absent without a certificate.
  const std::optional<Sha256Digest>& certificate_sha256_digest() const { return digest_; }

  friend bool operator==(const PeerAuthentication& a, const PeerAuthentication& b) { return a.digest_ == b.digest_; }
  friend bool operator!=(const PeerAuthentication& a, const PeerAuthentication& b) { return !(a == b); }

 private:
  X509CertificatePtr certificate_;
  std::optional<Sha256Digest> digest_;
};

}  // namespace zyn::net
