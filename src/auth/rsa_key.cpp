/*
 * Wraps OpenSSL's EVP interface to create, parse and use one RSA key pair. Generation turns a
 * fresh key into two PEM texts, and loading turns such texts back into key objects and derives the
 * block length from the public modulus. Decryption cuts its input by that length and uses the
 * private key, and the transport decoder puts a base64 step in front of it. Results are built in
 * locals and handed over at the end, so a failed load or decryption leaves the caller's object
 * untouched.
 */
#include "auth/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "auth/base64.h"
#include "core/log.h"

namespace tw::auth {
namespace {

// The newest OpenSSL error text, or `fallback` when the queue is empty. Clears the queue so that
// errors of one call never leak into the next on this thread.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code == 0) {
    text = std::string(fallback);
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

// The memory BIO keeps ownership of the bytes behind `data`, so they are copied out here before
// the caller's BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, size_t(len)) : std::string();
}

}  // namespace

void Rsa::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Rsa::Rsa() = default;
Rsa::~Rsa() = default;
// A move empties both key pointers of the source, so Decrypt on a moved-from object reports that
// no private key is loaded.
Rsa::Rsa(Rsa&&) noexcept = default;
Rsa& Rsa::operator=(Rsa&&) noexcept = default;

Status GenRsaKey(int bits, std::string* private_pem, std::string* public_pem) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // The order matters: the context must be initialised for key generation before the size can be
  // set, and `raw` receives a key only from the last call.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    std::string err = OpenSslError("rsa key generation failed");
    log::Error("GenRsaKey PrivateKey failed", {log::Err(err)});
    return Status::Error("GenRsaKey: " + err);
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);

  // "Traditional" PEM of an RSA key is the PKCS#1 RSAPrivateKey block "RSA PRIVATE KEY".
  BioPtr priv(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments write the key unencrypted, matching Load, which
  // supplies no passphrase.
  if (!priv || PEM_write_bio_PrivateKey_traditional(priv.get(), key.get(), nullptr, nullptr, 0,
                                                    nullptr, nullptr) != 1) {
    std::string err = OpenSslError("private key encoding failed");
    log::Error("GenRsaKey PrivateKey failed", {log::Err(err)});
    return Status::Error("GenRsaKey: " + err);
  }
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (!pub || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    std::string err = OpenSslError("public key encoding failed");
    log::Error("GenRsaKey PublicKey failed", {log::Err(err)});
    return Status::Error("GenRsaKey: " + err);
  }
  *private_pem = BioText(priv.get());
  *public_pem = BioText(pub.get());
  return Status::OK();
}

Status Rsa::Load(std::string private_pem, std::string public_pem, Rsa* out) {
  Rsa rsa;
  // Used only to word the error below; the parser picks the format from the PEM block itself.
  bool pkcs1 = private_pem.find("BEGIN RSA") != std::string::npos;
  {
    // The BIO reads straight from the string's memory without copying it, so private_pem must stay
    // in place until parsing is done; it is moved into `rsa` only at the end.
    BioPtr bio(BIO_new_mem_buf(private_pem.data(), int(private_pem.size())));
    EVP_PKEY* key = nullptr;
    if (bio) {
      // PEM_read_bio_PrivateKey reads both the PKCS#1 and the PKCS#8 block; the block type
      // decides which structure is parsed.
      key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
    if (key == nullptr) {
      return Status::Error(std::string(pkcs1 ? "parse PKCS#1 private key: " : "parse PKCS#8 private key: ") +
                           OpenSslError("no PEM block"));
    }
    // Ownership is taken before the type check so that a key of another type is freed on the early
    // return. The public key below is treated the same way.
    rsa.private_key_.reset(key);
    if (!EVP_PKEY_is_a(key, "RSA")) return Status::Error("private key is not an RSA key");
  }
  {
    BioPtr bio(BIO_new_mem_buf(public_pem.data(), int(public_pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) return Status::Error("parse PKIX public key: " + OpenSslError("no PEM block"));
    rsa.public_key_.reset(key);
    if (!EVP_PKEY_is_a(key, "RSA")) return Status::Error("public key is not an RSA key");
  }
  int bits = EVP_PKEY_get_bits(rsa.public_key_.get());
  // Decrypt steps by whole bytes: 2048 bits give blocks of 256, while 2050 bits would leave 2 over
  // and are refused. Refusing 0 also keeps that loop from standing still.
  if (bits <= 0 || bits % 8 != 0) return Status::Error("public key has an unusable modulus size");
  rsa.block_size_ = size_t(bits / 8);
  rsa.private_pem_ = std::move(private_pem);
  rsa.public_pem_ = std::move(public_pem);
  *out = std::move(rsa);
  return Status::OK();
}

Status Rsa::Decrypt(std::string_view ciphertext, std::string* plaintext) const {
  // A private key is present only after a complete Load, which also guarantees a non-zero
  // block_size_ for the loop below.
  if (!private_key_) return Status::Error("rsa decrypt: no private key loaded");
  if (ciphertext.empty()) return Status::Error("rsa decrypt: empty ciphertext");
  std::string result;
  std::string block_out(EVP_PKEY_get_size(private_key_.get()), '\0');
  for (size_t off = 0; off < ciphertext.size(); off += block_size_) {
    // substr clamps at the end of the input: with 256-byte blocks, 600 bytes give pieces of 256,
    // 256 and 88.
    std::string_view piece = ciphertext.substr(off, block_size_);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key_.get(), nullptr));
    // OpenSSL reads this as the buffer's capacity and overwrites it with the plaintext length, so
    // it is reset for each piece; a short first result would otherwise make the buffer look too
    // small for the next.
    size_t out_len = block_out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block_out.data()), &out_len,
                         reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) <= 0) {
      return Status::Error("rsa decrypt: " + OpenSslError("decryption error"));
    }
    result.append(block_out.data(), out_len);
  }
  *plaintext = std::move(result);
  return Status::OK();
}

Status DecodeTransported(const Rsa& rsa, std::string_view base64_text, std::string* password) {
  std::optional<std::string> bytes = Base64Decode(base64_text);
  if (!bytes) return Status::Error("base64 decode failed");
  // Decrypt assigns its output only after the last block succeeds, so *password is unchanged on
  // either failure.
  Status st = rsa.Decrypt(*bytes, password);
  if (!st.ok()) return Status::Error("rsa decrypt failed: " + st.message());
  return Status::OK();
}

}  // namespace tw::auth
