/*
 * Assembles a TLS configuration step by step and then decides, at each handshake, whether the
 * peer's certificate is acceptable. The builder creates the context, registers the verification
 * callback on its SSL_CTX and fills in key, chain, trust anchors, pins and policy; release()
 * checks that key and certificate belong together and hands the context over. ConfigureSsl then
 * sets up each SSL object before its handshake, and OpenSSL calls VerifyCertificate during it.
 * That callback reads the pins and trust count gathered by the builder, so these must not change
 * once handshakes can run.
 */
#include "platform/net/security_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zyn::net {
namespace {

[[noreturn]] void ThrowOpenSsl(const std::string& what) {
  // Takes the oldest queued error, normally the root cause, and drops the rest so that they cannot
  // leak into a later report. With an empty queue the message is just `what`.
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

NetSecurityContext::NetSecurityContext() : ctx_(boost::asio::ssl::context::tls) {}

NetSecurityContext::~NetSecurityContext() = default;

bool NetSecurityContext::IsPinned(const Sha256Digest& digest) const {
  // Needs `pins_` sorted, which LocalStore_AddSHA256Digest keeps true on insertion.
  return std::binary_search(pins_.begin(), pins_.end(), digest);
}

// Replaces OpenSSL's chain verification for every handshake on this context.
int NetSecurityContext::VerifyCertificate(X509_STORE_CTX* store_ctx, void* arg) {
  // `arg` is the raw pointer registered by the builder and holds no reference, so the
  // NetSecurityContext must stay alive for as long as handshakes use its SSL_CTX.
  const auto* self = static_cast<const NetSecurityContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (!leaf) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // Pins are tried before the trust store. A pinned leaf is decided here for good: outside its
  // validity period it is refused even if its chain would verify, and inside it neither the chain
  // nor the peer name is examined, since both checks belong to X509_verify_cert. An unpinned leaf
  // falls through to the trust store.
  if (!self->pins_.empty()) {
    Sha256Digest digest{};
    unsigned int len = 0;
    if (X509_digest(leaf, EVP_sha256(), digest.data(), &len) == 1 && self->IsPinned(digest)) {
      X509_STORE_CTX_set_current_cert(store_ctx, leaf);
      // X509_cmp_current_time gives 1 for a future time, -1 for a past one and 0 for a time it
      // cannot read. Including 0 in both comparisons refuses a certificate with an unreadable
      // date.
      if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_NOT_YET_VALID);
        return 0;
      }
      if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_HAS_EXPIRED);
        return 0;
      }
      X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
      return 1;
    }
  }
  if (self->trust_count_ > 0) return X509_verify_cert(store_ctx);
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

void NetSecurityContext::ConfigureSsl(SSL* ssl, bool server, const std::string& peer_host) const {
  if (server) {
    // VerifyCertificate runs only when a certificate arrives; the second flag is what turns away a
    // client that sends none.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Without a host there is nothing to send as SNI or to compare, so both are skipped.
  if (peer_host.empty()) return;
  bool ip = IsIpAddress(peer_host);
  if (!ip) SSL_set_tlsext_host_name(ssl, peer_host.c_str());
  if (policy_.check_peer_name != 0) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, peer_host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, peer_host.c_str(), peer_host.size());
    }
  }
}

NetSecurityContext::Builder::Builder(TlsMethod method, const std::string& tls12_cipher_suites,
                                     const std::string& tls13_cipher_suites, const std::string& curves)
    : ctx_(new NetSecurityContext()) {
  SSL_CTX* ctx = ctx_->native_handle();
  // TLS gives the range 1.2 to 1.3, while TLS12 and TLS13 make both bounds equal.
  int min_version = method == TlsMethod::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  int max_version = method == TlsMethod::TLS12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 || SSL_CTX_set_max_proto_version(ctx, max_version) != 1) {
    ThrowOpenSsl("cannot set the TLS protocol versions");
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // No session is kept or handed out, so every connection makes a full
  // handshake and its peer's certificate goes through the checks (trust,
  // pinning, revocation) each time. A server that verifies its peers and
  // resumed sessions without a session id context would instead refuse a
  // client offering one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // SSL_OP_NO_TICKET alone still lets a TLS 1.3 server send stateful tickets; a count of zero
  // stops those too.
  SSL_CTX_set_num_tickets(ctx, 0);
  // A list is applied only if its protocol version is enabled, so with TLS13 the 1.2 list is
  // ignored, even a malformed one, and the reverse holds for TLS12.
  if (method != TlsMethod::TLS13 && SSL_CTX_set_cipher_list(ctx, tls12_cipher_suites.c_str()) != 1) {
    ThrowOpenSsl("invalid TLS 1.2 cipher-suite list");
  }
  if (method != TlsMethod::TLS12 && SSL_CTX_set_ciphersuites(ctx, tls13_cipher_suites.c_str()) != 1) {
    ThrowOpenSsl("invalid TLS 1.3 cipher-suite list");
  }
  if (SSL_CTX_set1_groups_list(ctx, curves.c_str()) != 1) ThrowOpenSsl("invalid TLS curve list");
  SSL_CTX_set_cert_verify_callback(ctx, &NetSecurityContext::VerifyCertificate, ctx_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Lets a certificate in the store that is not self-signed, such as an intermediate or the peer's
  // own, end the chain as an anchor.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify_depth(ctx, ctx_->policy_.max_chain_depth);
}

NetSecurityContext::Builder::~Builder() = default;

NetSecurityContext& NetSecurityContext::Builder::context() {
  if (!ctx_) throw std::runtime_error("security context builder already released");
  return *ctx_;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UsePrivateKey(const RSAPrivateKey& key) {
  if (!key.pkey() || SSL_CTX_use_PrivateKey(context().native_handle(), key.pkey()) != 1) {
    ThrowOpenSsl("cannot use the private key");
  }
  has_key_ = true;
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificate(const std::vector<X509CertificatePtr>& chain) {
  if (chain.empty() || !chain[0]) throw std::runtime_error("empty certificate chain");
  SSL_CTX* ctx = context().native_handle();
  if (SSL_CTX_use_certificate(ctx, chain[0]->x509()) != 1) ThrowOpenSsl("cannot use the certificate");
  // Chain certificates attach to the certificate just selected, so this must follow
  // SSL_CTX_use_certificate. Clearing first makes a repeated call replace the intermediates
  // instead of appending to them.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!chain[i] || SSL_CTX_add1_chain_cert(ctx, chain[i]->x509()) != 1) {
      ThrowOpenSsl("cannot add an intermediate certificate");
    }
  }
  ctx_->has_certificate_ = true;
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificate(const X509CertificatePtr& certificate) {
  return UseCertificate(std::vector<X509CertificatePtr>{certificate});
}

NetSecurityContext::Builder& NetSecurityContext::Builder::TrustStore_AddCertificate(
    const X509CertificatePtr& certificate) {
  if (!certificate) throw std::runtime_error("null certificate for the trust store");
  X509_STORE* store = SSL_CTX_get_cert_store(context().native_handle());
  if (X509_STORE_add_cert(store, certificate->x509()) != 1)
    ThrowOpenSsl("cannot add the certificate to the trust store");
  // Counts successful additions, repeats included; VerifyCertificate only asks whether it is above
  // zero.
  ++ctx_->trust_count_;
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::LocalStore_AddSHA256Digest(const Sha256Digest& digest) {
  auto& pins = context().pins_;
  auto it = std::lower_bound(pins.begin(), pins.end(), digest);
  // Inserting at the lower bound keeps the vector sorted, and a digest already there is skipped.
  if (it == pins.end() || *it != digest) pins.insert(it, digest);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::LocalStore_AddSHA256Digest(const std::string& digest) {
  Sha256Digest raw{};
  // Length decides the form: any 32-character text is taken as raw bytes, even if it consists of
  // hex digits.
  if (digest.size() == raw.size()) {
    std::copy(digest.begin(), digest.end(), raw.begin());
    return LocalStore_AddSHA256Digest(raw);
  }
  size_t n = 0;
  int high = -1;
  for (char c : digest) {
    if (c == ':') continue;
    int v = HexValue(c);
    // The bound on `n` stops a 65th digit before it could be written past the end of `raw`.
    if (v < 0 || n == raw.size()) throw std::runtime_error("malformed SHA-256 digest");
    if (high < 0) {
      high = v;
    } else {
      // Joins two digits into a byte: for "AB", `high` is 10 and `v` is 11, giving 10 * 16 + 11 =
      // 171.
      raw[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  // Catches text that is too short as well as a leftover single digit.
  if (n != raw.size() || high >= 0) throw std::runtime_error("malformed SHA-256 digest");
  return LocalStore_AddSHA256Digest(raw);
}

NetSecurityContext::Builder& NetSecurityContext::Builder::SetCertificateValidationPolicy(
    const CertificateValidationPolicy& policy) {
  context().policy_ = policy;
  // OpenSSL holds its own copy of the depth, so it is updated along with the policy;
  // `check_peer_name` is read from the policy by ConfigureSsl.
  SSL_CTX_set_verify_depth(ctx_->native_handle(), policy.max_chain_depth);
  return *this;
}

SecurityContextPtr NetSecurityContext::Builder::release() {
  NetSecurityContext& ctx = context();
  // Having neither is allowed, as for a client that presents no certificate.
  if (has_key_ != ctx.has_certificate_) {
    throw std::runtime_error(has_key_ ? "private key given without a certificate"
                                      : "certificate given without a private key");
  }
  if (has_key_ && SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ThrowOpenSsl("the private key does not match the certificate");
  }
  // Moving out of the member empties the builder, so a later step throws in context(). When a
  // check above throws, the builder still holds its context.
  return std::move(ctx_);
}

}  // namespace zyn::net
