// zyn::net::RSAPrivateKey: a private key (RSA, or EC where the peer allows)
// for a security context. Copies share the key. The key material is never
// logged or turned into text by this type. Immutable; thread-safe to share.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace zyn::net {

class RSAPrivateKey {
 public:
  // Reads the first private key of the PEM file (unencrypted). Throws
  // std::runtime_error when the file cannot be read or holds no key.
  static RSAPrivateKey FromPemFile(const std::string& path);
  // The same from PEM text.
  static RSAPrivateKey FromPemData(const std::string& pem);

  EVP_PKEY* pkey() const { return key_.get(); }
  int bits() const;

 private:
  explicit RSAPrivateKey(EVP_PKEY* key);

  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zyn::net
