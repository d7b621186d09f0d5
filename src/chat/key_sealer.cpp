/*
 * Turns the provider's API key into text fit for storage and back. The constructor derives the
 * cipher key once and key_ok_ records whether that worked; without it Seal still accepts an empty
 * key and Open still returns unsealed values, but real sealing and opening fail. Seal lays nonce,
 * ciphertext and tag into one buffer, encodes it and puts the prefix in front; Open relies on that
 * same layout to take it apart. Both clear their output first, so a failure leaves it empty.
 */
#include "chat/key_sealer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include "auth/base64.h"

namespace tw::chat {
namespace {

// These constants belong to the stored format. With another info text or additional data, existing
// values no longer decrypt; with another prefix, Open would return the sealed text as if it were
// the key.
constexpr std::string_view kPrefix = "enc:v1:";
constexpr std::string_view kInfo = "tidewell provider api key v1";
constexpr std::string_view kAad = "dsparams.apikey";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool DeriveKey(std::string_view secret, unsigned char* out, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, which also
  // covers the early return below.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()),
                                        kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out, len, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

KeySealer::KeySealer(std::string_view signing_key) {
  key_ok_ = !signing_key.empty() && DeriveKey(signing_key, key_.data(), key_.size());
}

bool KeySealer::IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

Status KeySealer::Seal(std::string_view plain, std::string* sealed) const {
  sealed->clear();
  if (plain.empty()) return Status::OK();
  if (!key_ok_) return Status::Error("no sealing key");
  // GCM ciphertext is as long as its plaintext: a key of 40 characters takes 12 + 40 + 16 = 68
  // bytes, with the tag starting at byte 52.
  std::string raw(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  // GCM loses its protection when a nonce repeats under one key, so a failing random source ends
  // the sealing.
  if (RAND_bytes(bytes, kNonce) != 1) return Status::Error("random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output only feeds in the additional data, which is authenticated but
  // not stored; Open has to supply the same text. The tag exists only after the final call, so it
  // is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        int(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), bytes + kNonce + plain.size()) != 1) {
    return Status::Error("AES-256-GCM encryption failed");
  }
  *sealed = std::string(kPrefix) + auth::Base64Encode(raw);
  return Status::OK();
}

Status KeySealer::Open(std::string_view stored, std::string* plain) const {
  plain->clear();
  if (!IsSealed(stored)) {
    *plain = std::string(stored);
    return Status::OK();
  }
  if (!key_ok_) return Status::Error("no sealing key");
  std::optional<std::string> raw = auth::Base64Decode(stored.substr(kPrefix.size()));
  // Anything under 28 bytes cannot hold nonce and tag, and the unsigned subtraction below would
  // wrap.
  if (!raw || raw->size() < kNonce + kTag) return Status::Error("sealed API key is damaged");
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonce - kTag;
  // Decrypted bytes are unverified until the final call has compared the tag, so they wait here
  // and reach the caller only after it succeeds.
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        int(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes + kNonce,
                        int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), bytes + kNonce + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return Status::Error("sealed API key does not decrypt under the current signing key");
  }
  *plain = std::move(out);
  return Status::OK();
}

}  // namespace tw::chat
