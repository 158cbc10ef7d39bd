#include "tests/rpc/connection/connection_harness.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace zyn::rpc::testing {

const TestCertificate& TestCertificate::Get() {
  static TestCertificate* made = [] {
    auto* c = new TestCertificate();
    char tmpl[] = "/tmp/rpc_connection_test_XXXXXX";
    c->dir = mkdtemp(tmpl);
    c->cert = c->dir + "/cert.pem";
    c->key = c->dir + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                            c->key + " -out " + c->cert +
                            " -days 30 -subj '/CN=localhost' -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    return c;
  }();
  return *made;
}

zyn::net::SecurityContextPtr TestCertificate::Context() const {
  zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::tls, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS13_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS_CURVES);
  b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(key));
  b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(cert));
  for (const auto& c : zyn::net::X509Certificate::FromPemFileNew(cert)) b.TrustStore_AddCertificate(c);
  return b.release();
}

std::string UnixSocketUri() {
  char tmpl[] = "/tmp/rpc_conn_sock_XXXXXX";
  return std::string("unix://") + mkdtemp(tmpl) + "/s.sock";
}

}  // namespace zyn::rpc::testing
