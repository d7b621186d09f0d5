// The server's RSA key pair: generation, the parsed pair, and the decoding of transported
// passwords (base64 of one or more RSA PKCS#1 v1.5 blocks made with the public key). Start-up
// loads the stored pair once and hands it to the handlers that need it.
//
// Thread safety: GenRsaKey and Rsa's const operations may run on any thread at once (each call
// makes its own OpenSSL context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tw::auth {

// Modulus size of the key pair made when a database is created.
inline constexpr int kRsaKeyBits = 2048;

// Makes a new two-prime RSA key pair of `bits` bits. On success *private_pem holds the PKCS#1
// "RSA PRIVATE KEY" PEM text and *public_pem the PKIX "PUBLIC KEY" PEM text (64-character lines,
// each ended by '\n'). On failure logs "GenRsaKey PrivateKey failed" or "GenRsaKey PublicKey
// failed" and leaves the outputs unspecified.
Status GenRsaKey(int bits, std::string* private_pem, std::string* public_pem);

// A parsed key pair. Immutable after Load; move-only.
class Rsa {
 public:
  Rsa();
  ~Rsa();
  Rsa(Rsa&&) noexcept;
  Rsa& operator=(Rsa&&) noexcept;
  Rsa(const Rsa&) = delete;
  Rsa& operator=(const Rsa&) = delete;

  // Parses both PEM texts. The private key is read as PKCS#1 when the text holds a
  // "BEGIN RSA" block, else as PKCS#8; the public key as PKIX. Both must be RSA keys.
  static Status Load(std::string private_pem, std::string public_pem, Rsa* out);

  // Decrypts a ciphertext made of whole k-byte blocks (k = modulus bits / 8), block by block,
  // appending each plaintext. The last piece may be shorter and is decrypted on its own. An
  // empty ciphertext fails. The error text is for the log only: callers facing a client must not
  // tell padding failures apart from other failures (see DecodeTransported).
  Status Decrypt(std::string_view ciphertext, std::string* plaintext) const;

  // The public key PEM text exactly as stored.
  const std::string& GetPublicKey() const { return public_pem_; }
  const std::string& private_pem() const { return private_pem_; }
  // Block length in bytes (256 for a 2048-bit key); 0 before Load.
  size_t block_size() const { return block_size_; }

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  std::string private_pem_;
  std::string public_pem_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> private_key_;
  std::unique_ptr<EVP_PKEY, KeyDeleter> public_key_;
  size_t block_size_ = 0;
};

// Transport decoding of one password field: base64 (standard alphabet, padded), then Decrypt
// with `rsa`. On failure the Status names the failing step for the log ("base64 decode failed" /
// "rsa decrypt failed: ..."); callers answer every failure the same way so that a client can
// never learn whether a ciphertext had valid padding.
Status DecodeTransported(const Rsa& rsa, std::string_view base64_text, std::string* password);

}  // namespace tw::auth
