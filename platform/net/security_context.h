// zyn::net::NetSecurityContext: a finished TLS configuration (protocol
// versions, cipher suites, curves, own key and certificate chain, trust store,
// SHA-256 pins, validation policy), shared by reference count between the
// security manager and the connections that use it. Built only by
// NetSecurityContext::Builder; immutable afterwards, so it may be shared
// across threads.
//
// Peer verification: a peer is accepted when its leaf certificate's SHA-256
// digest is pinned (and the certificate is within its validity period), or
// when its chain verifies against the trust store (every certificate in the
// store is an anchor, so a store holding only the peer's own certificate
// works). A context with neither pins nor trust store refuses every peer.
// Servers always ask for and require a client certificate.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "platform/net/certificate_validation_policy.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/ref_counted.h"

namespace zyn::net {

// Protocol versions: `tls` is TLS 1.2 and 1.3; the others pin one version.
enum class TlsMethod { TLS, TLS12, TLS13 };

class NetSecurityContext : public RefCounted<NetSecurityContext> {
 public:
  class Builder;

  ~NetSecurityContext() override;

  boost::asio::ssl::context& asio_context() { return ctx_; }
  SSL_CTX* native_handle() { return ctx_.native_handle(); }

  const CertificateValidationPolicy& policy() const { return policy_; }
  size_t trust_store_size() const { return trust_count_; }
  size_t pin_count() const { return pins_.size(); }
  bool has_certificate() const { return has_certificate_; }
  bool IsPinned(const Sha256Digest& digest) const;

  // Prepares `ssl` for one handshake: verify mode for the side, and on the
  // client side the SNI name and, when the policy asks, the name check
  // against `peer_host`.
  void ConfigureSsl(SSL* ssl, bool server, const std::string& peer_host) const;

 private:
  NetSecurityContext();
  static int VerifyCertificate(X509_STORE_CTX* store_ctx, void* arg);

  boost::asio::ssl::context ctx_;
  std::vector<Sha256Digest> pins_;  // sorted, unique
  size_t trust_count_ = 0;
  bool has_certificate_ = false;
  CertificateValidationPolicy policy_;
};

using SecurityContext = NetSecurityContext;
using SecurityContextPtr = boost::intrusive_ptr<NetSecurityContext>;

// Collects the settings of one context. Every step throws std::runtime_error
// (with OpenSSL's reason, never key material) when OpenSSL refuses it; the
// builder is single-use and not thread-safe.
class NetSecurityContext::Builder {
 public:
  Builder(TlsMethod method, const std::string& tls12_cipher_suites, const std::string& tls13_cipher_suites,
          const std::string& curves);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& UsePrivateKey(const RSAPrivateKey& key);
  // The first certificate is this side's own, the others its intermediates.
  Builder& UseCertificate(const std::vector<X509CertificatePtr>& chain);
  Builder& UseCertificate(const X509CertificatePtr& certificate);
  // Adds a trust anchor for the peer's chain. Adding one twice is harmless.
  Builder& TrustStore_AddCertificate(const X509CertificatePtr& certificate);
  // Pins a peer certificate by the SHA-256 of its DER form: 32 raw bytes,
  // or 64 hex digits (colons allowed, as `openssl x509 -fingerprint` prints).
  Builder& LocalStore_AddSHA256Digest(const Sha256Digest& digest);
  Builder& LocalStore_AddSHA256Digest(const std::string& digest);
  Builder& SetCertificateValidationPolicy(const CertificateValidationPolicy& policy);

  // The finished context; throws when the key does not match the
  // certificate, or only one of the two was given.
  SecurityContextPtr release();

 private:
  NetSecurityContext& context();

  boost::intrusive_ptr<NetSecurityContext> ctx_;
  bool has_key_ = false;
};

}  // namespace zyn::net
