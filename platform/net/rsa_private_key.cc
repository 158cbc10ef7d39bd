/*
 * Turns PEM text into a shared OpenSSL key handle; the file variant reads the text and hands it to
 * the same parser. Failures to read or parse surface as std::runtime_error, and the last copy of
 * the object frees the key.
 */
#include "platform/net/rsa_private_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/root/bounded_file.h"

namespace zyn::net {

RSAPrivateKey::RSAPrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

RSAPrivateKey RSAPrivateKey::FromPemData(const std::string& pem) {
  // The BIO reads the string's own bytes without copying them, so it must not outlive `pem`.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw std::runtime_error("out of memory reading private key");
  // A null password callback with an empty password makes an encrypted key
  // fail instead of prompting on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  // Errors left in the thread's OpenSSL queue could be mistaken for the failure of a later call.
  ERR_clear_error();
  if (!key) throw std::runtime_error("no readable private key in PEM data");
  return RSAPrivateKey(key);
}

RSAPrivateKey RSAPrivateKey::FromPemFile(const std::string& path) {
  std::string pem;
  try {
    pem = ReadBoundedFile(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot read private key file ") + e.what());
  }
  try {
    RSAPrivateKey key = FromPemData(pem);
    // Wipes the key text before the string frees it; OPENSSL_cleanse is not optimised away as a
    // plain memset may be.
    OPENSSL_cleanse(pem.data(), pem.size());
    return key;
  } catch (const std::runtime_error&) {
    OPENSSL_cleanse(pem.data(), pem.size());
    throw std::runtime_error("no readable private key in " + path);
  }
}

int RSAPrivateKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

}  // namespace zyn::net
