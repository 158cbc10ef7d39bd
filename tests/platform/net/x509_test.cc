/*
 * Exercises certificate parsing, digests, expiry, self-signed validation and the TLS context
 * builder on PEM files whose paths come from the shared TestPki::Get(). The tests load those files
 * into X509Certificate objects and check them against outside references: the harness's
 * fingerprints, the bytes of the files themselves, or the current time. The last test feeds keys,
 * certificates and digests to a builder, where some bad settings are refused at the call and
 * others only when release() assembles the context.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "platform/net/approved_tls.h"
#include "platform/net/peer_authentication.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/net/x509_validator.h"
#include "tests/platform/net/net_harness.h"

namespace zyn::net {
namespace {

using testing::TestPki;

// A file that cannot be opened gives an empty string, so a wrong path shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the high nibble of each byte first, and a colon before every byte except the first, which
// is recognised by the still empty output. Bytes 0x0A 0xFF become "0A:FF"; a 32-byte digest gives
// 64 digits and 31 colons.
std::string ColonHex(const Sha256Digest& d) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : d) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(X509CertificateTest, DigestMatchesOpensslFingerprint) {
  const auto& pki = TestPki::Get();
  for (const auto& path : {pki.server_cert, pki.client_cert, pki.ca_cert}) {
    auto certs = X509Certificate::FromPemFileNew(path);
    // Must stop the test here: the lines below index certs[0].
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(ColonHex(certs[0]->sha256_digest()), TestPki::OpensslFingerprint(path));
    PeerAuthentication auth(certs[0]);
    ASSERT_TRUE(auth.certificate_sha256_digest().has_value());
    EXPECT_EQ(*auth.certificate_sha256_digest(), certs[0]->sha256_digest());
  }
  // Without a certificate the digest is absent, not a digest of zeros.
  EXPECT_FALSE(PeerAuthentication().certificate_sha256_digest().has_value());
  EXPECT_FALSE(PeerAuthentication().certificate());
}

TEST(X509CertificateTest, PemRoundTripChainAndEquality) {
  const auto& pki = TestPki::Get();
  auto chain = X509Certificate::FromPemFileNew(pki.server_chain);
  ASSERT_EQ(chain.size(), 2u);
  // Certificates are simply concatenated, so the parser has to accept several PEM blocks in one
  // string and keep their order.
  auto again = X509Certificate::FromPemDataNew(chain[0]->ToPemData() + chain[1]->ToPemData());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(*again[0] == *chain[0]);
  EXPECT_TRUE(*again[1] == *chain[1]);
  EXPECT_TRUE(*chain[0] != *chain[1]);
  // Byte for byte, line breaks included. This also shows that the chain file starts with the
  // server certificate.
  EXPECT_EQ(again[0]->ToPemData(), ReadFile(pki.server_cert));
  EXPECT_NE(chain[0]->ToString().find("CN = server"), std::string::npos);
  EXPECT_NE(chain[0]->IssuerName().find("Zyn Test CA"), std::string::npos);
}

TEST(X509CertificateTest, MalformedPemIsAnError) {
  const auto& pki = TestPki::Get();
  std::string good = ReadFile(pki.server_cert);
  std::string corrupt = good;
  // '*' is outside the Base64 alphabet, and the middle of the file lies in the encoded body, so
  // the markers stay intact while decoding fails. The half-length text in the list below has the
  // opposite defect, a BEGIN line with no END.
  corrupt[corrupt.size() / 2] = '*';
  for (const std::string& text :
       {std::string(), std::string("not a certificate"), corrupt, good.substr(0, good.size() / 2)}) {
    EXPECT_THROW(X509Certificate::FromPemDataNew(text), std::runtime_error);
    boost::system::error_code ec;
    // The overload taking an error code must not throw: it returns an empty list and sets ec. As
    // ec is new in each round, an earlier error cannot satisfy the check.
    EXPECT_TRUE(X509Certificate::FromPemDataNew(text, ec).empty());
    EXPECT_TRUE(ec);
  }
  EXPECT_THROW(X509Certificate::FromPemFileNew(pki.dir + "/missing.pem"), std::runtime_error);
}

TEST(X509CertificateTest, ExpiryAndSelfSigned) {
  const auto& pki = TestPki::Get();
  auto server = X509Certificate::FromPemFileNew(pki.server_cert)[0];
  auto expired = X509Certificate::FromPemFileNew(pki.expired_cert)[0];
  auto ca = X509Certificate::FromPemFileNew(pki.ca_cert)[0];
  int64_t now = time(nullptr);
  // Both sides are seconds since the epoch. The window of 29 to 31 days fits a certificate issued
  // for 30 days shortly before the run; one kept for more than a day would fall below the lower
  // bound.
  EXPECT_GT(server->GetCertExpirationTimeStamp(), now + 29 * 86400);
  EXPECT_LT(server->GetCertExpirationTimeStamp(), now + 31 * 86400);
  EXPECT_LT(expired->GetCertExpirationTimeStamp(), now);
  EXPECT_TRUE(ca->IsSelfSignedCert());
  EXPECT_FALSE(server->IsSelfSignedCert());
  EXPECT_TRUE(X509Certificate::IsSelfSignedCert({ca}));
  // The list form demands exactly one certificate, so two self-signed ones are refused just like
  // an empty list.
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert({ca, ca}));
  EXPECT_FALSE(X509Certificate::IsSelfSignedCert({}));
}

TEST(X509ValidatorTest, SelfSignedValidation) {
  const auto& pki = TestPki::Get();
  auto server = X509Certificate::FromPemFileNew(pki.server_cert)[0];
  auto ca = X509Certificate::FromPemFileNew(pki.ca_cert)[0];
  EXPECT_EQ(X509Validator::ValidateSelfSignedCert({ca}), VALID);
  EXPECT_EQ(X509Validator::ValidateSelfSignedCert({}), EMPTY_CHAIN);
  EXPECT_EQ(X509Validator::ValidateSelfSignedCert({server}), NOT_SELF_SIGNED);
  // The optional second argument replaces the time of validation, so both ends of the validity
  // period are tested without waiting: ten seconds after the end and ten before the start.
  EXPECT_EQ(X509Validator::ValidateSelfSignedCert({ca}, ca->GetCertExpirationTimeStamp() + 10), EXPIRED);
  EXPECT_EQ(X509Validator::ValidateSelfSignedCert({ca}, ca->GetCertStartTimeStamp() - 10), NOT_YET_VALID);
  EXPECT_STREQ(X509Validator::GetValidationStatusStr(EXPIRED), "EXPIRED");
  EXPECT_STREQ(X509Validator::GetValidationStatusStr(77), "UNKNOWN");

  // The output follows the order of the stack, so server then CA reproduces the chain file
  // exactly. An empty stack gives no value rather than an empty string.
  auto pem = X509Validator::GetCertStrFromX509Stack(std::vector<X509CertificatePtr>{server, ca});
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(*pem, ReadFile(pki.server_chain));
  EXPECT_FALSE(X509Validator::GetCertStrFromX509Stack(std::vector<X509CertificatePtr>{}).has_value());
}

TEST(SecurityContextBuilderTest, RejectsInconsistentSettings) {
  const auto& pki = TestPki::Get();
  using crypto::tls::APPROVED_TLS12_CIPHER_SUITES;
  using crypto::tls::APPROVED_TLS13_CIPHER_SUITES;
  using crypto::tls::APPROVED_TLS_CURVES;
  // Each case takes a new builder, so settings from a refused one cannot reach the next.
  auto make = [&] {
    return std::make_unique<NetSecurityContext::Builder>(TlsMethod::TLS, APPROVED_TLS12_CIPHER_SUITES,
                                                         APPROVED_TLS13_CIPHER_SUITES, APPROVED_TLS_CURVES);
  };
  // Key of one certificate with another certificate.
  {
    auto b = make();
    b->UsePrivateKey(RSAPrivateKey::FromPemFile(pki.client_key));
    b->UseCertificate(X509Certificate::FromPemFileNew(pki.server_cert));
    // The mismatch surfaces only here: both setters above accept their argument, since neither can
    // know what the other will bring.
    EXPECT_THROW(b->release(), std::runtime_error);
  }
  {
    auto b = make();
    b->UseCertificate(X509Certificate::FromPemFileNew(pki.server_cert));
    EXPECT_THROW(b->release(), std::runtime_error);
  }
  // Cipher and curve names are checked in the constructor already, before any key or certificate
  // is set.
  EXPECT_THROW(
      NetSecurityContext::Builder(TlsMethod::TLS, "NO-SUCH-CIPHER", APPROVED_TLS13_CIPHER_SUITES, APPROVED_TLS_CURVES),
      std::runtime_error);
  EXPECT_THROW(NetSecurityContext::Builder(TlsMethod::TLS, APPROVED_TLS12_CIPHER_SUITES, APPROVED_TLS13_CIPHER_SUITES,
                                           "no-such-curve"),
               std::runtime_error);
  EXPECT_THROW(RSAPrivateKey::FromPemFile(pki.server_cert), std::runtime_error);
  // Four hex digits are two bytes, too short for a SHA-256 digest, and are refused at the call.
  EXPECT_THROW(make()->LocalStore_AddSHA256Digest(std::string("abcd")), std::runtime_error);

  auto b = make();
  auto ca = X509Certificate::FromPemFileNew(pki.ca_cert)[0];
  auto server = X509Certificate::FromPemFileNew(pki.server_cert)[0];
  b->TrustStore_AddCertificate(ca).TrustStore_AddCertificate(ca);
  // The same digest goes in twice, once as colon-separated hex and once as raw bytes. Both must
  // reduce to one pin, hence the count of 1 below.
  b->LocalStore_AddSHA256Digest(TestPki::OpensslFingerprint(pki.server_cert));
  b->LocalStore_AddSHA256Digest(server->sha256_digest());
  auto ctx = b->release();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->pin_count(), 1u);
  EXPECT_TRUE(ctx->IsPinned(server->sha256_digest()));
  // A builder yields one context; a second release() is an error, not a null result.
  EXPECT_THROW(b->release(), std::runtime_error);
}

}  // namespace
}  // namespace zyn::net
