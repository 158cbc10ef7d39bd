// Certificates and keys for the certificate-update and expiry tests, made
// by the openssl command: a self-signed certificate with an EC P-256 key and
// a validity of the test's choosing (to the second, 9999 included), and
// chains of such certificates in one file.
#pragma once

#include <cstdint>
#include <string>

namespace zyn::testing {

struct CertKeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate valid from `not_before` to `not_after` (seconds since the
// epoch) for `key_pem`, or for a new key when it is empty, made in `dir`
// (scratch files go there too). Throws std::runtime_error when openssl fails.
CertKeyPair MakeCertKeyPair(const std::string& dir, int64_t not_before, int64_t not_after,
                            const std::string& key_pem = std::string());

// The whole file; throws std::runtime_error when it cannot be read.
std::string ReadFileText(const std::string& path);
// Replaces the file's contents (mode 0644 when it is new).
void WriteFileText(const std::string& path, const std::string& contents);
// The permission bits of the file; -1 when it does not exist.
int FileMode(const std::string& path);

}  // namespace zyn::testing
