/*
 * Wraps one OpenSSL certificate per object and converts it to and from PEM, DER and readable text.
 * PEM text, PEM files and OpenSSL stacks all become handles through FromX509, whose objects hold a
 * reference of their own and a digest computed once in the constructor. The accessors then read
 * the OpenSSL object directly. OpenSSL queues errors per thread, so the PEM reader and the
 * self-signed check empty that queue and leave no stale entries for later calls.
 */
#include "platform/net/x509_certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/root/bounded_file.h"

namespace zyn::net {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioToString(BIO* bio) {
  char* data = nullptr;
  // The bytes belong to the BIO and go away with it, so they are copied into the returned string.
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string NameToString(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return std::string();
  // Dropping ASN1_STRFLGS_ESC_MSB keeps bytes above 0x7F as they are instead of turning them into
  // backslash escapes, so UTF-8 names stay readable.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return BioToString(bio.get());
}

// A missing or unparsable time gives 0, which a caller cannot tell from the epoch itself.
int64_t AsnTimeToEpoch(const ASN1_TIME* t) {
  if (!t) return 0;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm takes the fields as UTC, where mktime would apply the local zone: 1970-01-02 00:00:00Z
  // gives 86400.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

X509Certificate::X509Certificate(X509* x509) : x509_(x509) {
  // Balances the X509_free in the destructor; the caller keeps its own reference.
  X509_up_ref(x509_);
  unsigned int len = 0;
  X509_digest(x509_, EVP_sha256(), sha256_.data(), &len);
}

X509Certificate::~X509Certificate() { X509_free(x509_); }

X509CertificatePtr X509Certificate::FromX509(X509* x509) {
  if (!x509) return nullptr;
  return X509CertificatePtr(new X509Certificate(x509));
}

std::vector<X509CertificatePtr> X509Certificate::FromPemDataNew(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("out of memory reading PEM certificate data");
  std::vector<X509CertificatePtr> out;
  // An error left by earlier OpenSSL work on this thread would otherwise be taken below for a
  // fault in this PEM text.
  ERR_clear_error();
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.push_back(FromX509(x));
    // The handle holds its own reference by now, so the one returned by PEM_read_bio_X509 is
    // dropped.
    X509_free(x);
  }
  // The loop ends on a failed read even for good input: with two certificates the third read fails
  // with PEM_R_NO_START_LINE. Text without any PEM block fails the same way on the first read,
  // which is why the empty list is checked separately.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  // Running out of input after the last certificate is the normal end.
  bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  if (!clean_end) throw std::runtime_error("malformed PEM certificate data");
  if (out.empty()) throw std::runtime_error("no certificate found in PEM data");
  return out;
}

std::vector<X509CertificatePtr> X509Certificate::FromPemDataNew(const std::string& pem, boost::system::error_code& ec) {
  try {
    auto out = FromPemDataNew(pem);
    ec.clear();
    return out;
  } catch (const std::runtime_error&) {
    // Only std::runtime_error becomes a code; other exceptions, such as std::bad_alloc, still
    // reach the caller.
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return {};
  }
}

std::vector<X509CertificatePtr> X509Certificate::FromPemFileNew(const std::string& path) {
  std::string text;
  try {
    text = ReadBoundedFile(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot read certificate file ") + e.what());
  }
  try {
    return FromPemDataNew(text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " in " + path);
  }
}

std::vector<X509CertificatePtr> X509Certificate::FromX509StackToVector(const STACK_OF(X509) * stack) {
  std::vector<X509CertificatePtr> out;
  if (!stack) return out;
  int n = sk_X509_num(stack);
  out.reserve(static_cast<size_t>(n));
  // A null entry in the stack becomes a null handle, so positions match the stack and users of the
  // list must check each handle.
  for (int i = 0; i < n; ++i) out.push_back(FromX509(sk_X509_value(stack, i)));
  return out;
}

bool X509Certificate::IsSelfSignedCert(const std::vector<X509CertificatePtr>& chain) {
  return chain.size() == 1 && chain[0] && chain[0]->IsSelfSignedCert();
}

std::string X509Certificate::ToPemData() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x509_) != 1) return std::string();
  return BioToString(bio.get());
}

std::string X509Certificate::ToDerData() const {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate `p`.
  int len = i2d_X509(x509_, nullptr);
  if (len <= 0) return std::string();
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x509_, &p);
  return der;
}

int64_t X509Certificate::GetCertExpirationTimeStamp() const { return AsnTimeToEpoch(X509_get0_notAfter(x509_)); }

int64_t X509Certificate::GetCertStartTimeStamp() const { return AsnTimeToEpoch(X509_get0_notBefore(x509_)); }

bool X509Certificate::IsSelfSignedCert() const {
  // X509_self_signed with verify_signature=1 checks issuer == subject (and
  // key ids when present) and that the certificate's own key verifies it.
  int rc = X509_self_signed(x509_, 1);
  ERR_clear_error();
  // X509_self_signed returns a negative value on error, so only 1 counts as self-signed.
  return rc == 1;
}

std::string X509Certificate::SubjectName() const { return NameToString(X509_get_subject_name(x509_)); }

std::string X509Certificate::IssuerName() const { return NameToString(X509_get_issuer_name(x509_)); }

std::string X509Certificate::ToString() const {
  std::string serial;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509_), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  std::ostringstream os;
  os << "subject=" << SubjectName() << " issuer=" << IssuerName() << " serial=" << serial
     << " notBefore=" << GetCertStartTimeStamp() << " notAfter=" << GetCertExpirationTimeStamp();
  return os.str();
}

bool operator==(const X509Certificate& a, const X509Certificate& b) {
  // Handles on the same OpenSSL object are equal without a comparison of contents.
  return a.x509() == b.x509() || X509_cmp(a.x509(), b.x509()) == 0;
}

bool operator!=(const X509Certificate& a, const X509Certificate& b) { return !(a == b); }

}  // namespace zyn::net
