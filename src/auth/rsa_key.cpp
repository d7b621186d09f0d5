#include "auth/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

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

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, size_t(len)) : std::string();
}

}  // namespace

void Rsa::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Rsa::Rsa() = default;
Rsa::~Rsa() = default;
Rsa::Rsa(Rsa&&) noexcept = default;
Rsa& Rsa::operator=(Rsa&&) noexcept = default;

Status GenRsaKey(int bits, std::string* private_pem, std::string* public_pem) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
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
  bool pkcs1 = private_pem.find("BEGIN RSA") != std::string::npos;
  {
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
  if (bits <= 0 || bits % 8 != 0) return Status::Error("public key has an unusable modulus size");
  rsa.block_size_ = size_t(bits / 8);
  // The secret behind the stand-ins of undecryptable blocks: a digest of the private key.
  unsigned int digest_len = 0;
  if (EVP_Digest(private_pem.data(), private_pem.size(), rsa.reject_secret_.data(), &digest_len, EVP_sha256(),
                 nullptr) != 1 ||
      digest_len != rsa.reject_secret_.size()) {
    return Status::Error("digest of the private key failed");
  }
  rsa.private_pem_ = std::move(private_pem);
  rsa.public_pem_ = std::move(public_pem);
  *out = std::move(rsa);
  return Status::OK();
}

namespace {

// Constant-time helpers over machine words: a mask is all ones (true) or all zeros (false), and
// nothing below branches on or indexes memory by a value derived from a decrypted block.
using Word = size_t;

// Keeps the compiler from turning mask arithmetic back into branches.
inline Word Barrier(Word x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));
#endif
  return x;
}
inline Word MaskOfTopBit(Word a) { return Barrier(Word(0) - (a >> (sizeof(Word) * 8 - 1))); }
inline Word MaskIsZero(Word a) { return MaskOfTopBit(~a & (a - 1)); }
inline Word MaskEq(Word a, Word b) { return MaskIsZero(a ^ b); }
inline Word MaskLt(Word a, Word b) { return MaskOfTopBit(a ^ ((a ^ b) | ((a - b) ^ b))); }
inline Word Select(Word mask, Word a, Word b) { return (mask & a) | (~mask & b); }
inline unsigned char SelectByte(Word mask, unsigned char a, unsigned char b) {
  return static_cast<unsigned char>((mask & a) | (~mask & b));
}

// Smallest padding of a PKCS#1 v1.5 encryption block: 00 02, eight nonzero bytes, 00.
constexpr size_t kPkcs1Overhead = 11;

// HMAC-SHA256 of `parts` joined, under `key`.
void Hmac(const unsigned char* key, size_t key_len, std::initializer_list<std::string_view> parts,
          unsigned char out[32]) {
  std::string input;
  for (std::string_view p : parts) input.append(p);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, int(key_len), reinterpret_cast<const unsigned char*>(input.data()), input.size(), out,
       &len);
}

// `n` pseudo-random bytes under the key-derivation key `kdk` for `label` (counter mode).
std::string Prf(const unsigned char kdk[32], std::string_view label, size_t n) {
  std::string out;
  out.reserve(n + 32);
  for (uint16_t counter = 0; out.size() < n; ++counter) {
    const char c[2] = {char(counter >> 8), char(counter & 0xff)};
    unsigned char block[32];
    Hmac(kdk, 32, {std::string_view(c, 2), label}, block);
    out.append(reinterpret_cast<const char*>(block), 32);
  }
  out.resize(n);
  return out;
}

// The stand-in for a block whose padding does not check out: a message of `k` bytes and a
// length in [0, max_len], both fixed by the server's secret and the block, unpredictable
// without the secret. Computed for every block, used or not.
struct StandIn {
  std::string message;
  size_t length = 0;
};
StandIn MakeStandIn(const std::array<unsigned char, 32>& secret, std::string_view block, size_t k) {
  unsigned char kdk[32];
  Hmac(secret.data(), secret.size(), {"tidewell password stand-in v2", block}, kdk);
  StandIn s;
  s.message = Prf(kdk, "message", k);
  // Candidate lengths, masked to the bit length of max_len; the last one not above max_len wins
  // (one of 128 fails only with a negligible chance, and then the length is 0).
  const size_t max_len = k - kPkcs1Overhead;
  Word mask = 0;
  while (mask < max_len) mask = (mask << 1) | 1;
  const std::string candidates = Prf(kdk, "length", 256);
  Word length = 0;
  for (size_t i = 0; i + 1 < candidates.size(); i += 2) {
    Word c = ((Word(static_cast<unsigned char>(candidates[i])) << 8) | static_cast<unsigned char>(candidates[i + 1])) &
             mask;
    length = Select(~MaskLt(max_len, c), c, length);
  }
  s.length = length;
  OPENSSL_cleanse(kdk, sizeof kdk);
  return s;
}

}  // namespace

Status Rsa::Decrypt(std::string_view ciphertext, std::string* plaintext) const {
  if (!private_key_) return Status::Error("rsa decrypt: no private key loaded");
  if (ciphertext.empty()) return Status::Error("rsa decrypt: empty ciphertext");
  const size_t k = block_size_;
  if (k < kPkcs1Overhead + 1) return Status::Error("rsa decrypt: modulus too small");
  if (ciphertext.size() > kMaxTransportBlocks * k) {
    return Status::Error("rsa decrypt: more than " + std::to_string(kMaxTransportBlocks) + " blocks");
  }
  const size_t max_len = k - kPkcs1Overhead;
  std::string result;
  std::string block(k, '\0');
  std::string em(k, '\0');
  for (size_t off = 0; off < ciphertext.size(); off += k) {
    // A short last piece is the same number as the block with leading zeros.
    std::string_view piece = ciphertext.substr(off, k);
    std::fill(block.begin(), block.end(), '\0');
    std::copy(piece.begin(), piece.end(), block.begin() + std::ptrdiff_t(k - piece.size()));

    // The raw RSA operation; it fails only for a block not below the modulus, which anyone can
    // tell from the public key, so that branch tells nothing.
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key_.get(), nullptr));
    size_t out_len = em.size();
    Word good = ~Word(0);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(em.data()), &out_len,
                         reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0 ||
        out_len != k) {
      ERR_clear_error();
      std::fill(em.begin(), em.end(), '\0');
      good = 0;
    }
    const auto* e = reinterpret_cast<const unsigned char*>(em.data());

    // PKCS#1 v1.5 type 2, checked without branches: 00 02, at least eight nonzero bytes, 00.
    good &= MaskIsZero(e[0]) & MaskEq(e[1], 2);
    Word found_zero = 0, zero_index = 0;
    for (size_t i = 2; i < k; ++i) {
      Word is_zero = MaskIsZero(e[i]);
      zero_index = Select(~found_zero & is_zero, i, zero_index);
      found_zero |= is_zero;
    }
    good &= found_zero & ~MaskLt(zero_index, 2 + 8);
    const Word real_len = k - 1 - zero_index;

    // Both candidates end at byte k: the real message after the zero byte, the stand-in's last
    // `length` bytes. Pick byte by byte, then move the chosen tail to the front of the message
    // area by shifts of 1, 2, 4, ... selected by the bits of its offset.
    const StandIn stand_in = MakeStandIn(reject_secret_, block, k);
    const auto* s = reinterpret_cast<const unsigned char*>(stand_in.message.data());
    const Word length = Select(good, real_len, stand_in.length);
    std::string chosen(max_len, '\0');
    auto* c = reinterpret_cast<unsigned char*>(chosen.data());
    for (size_t i = 0; i < max_len; ++i) c[i] = SelectByte(good, e[kPkcs1Overhead + i], s[kPkcs1Overhead + i]);
    const Word shift = max_len - length;
    for (size_t step = 1; step < max_len; step <<= 1) {
      const Word take = ~MaskIsZero(shift & step);
      for (size_t i = 0; i + step < max_len; ++i) c[i] = SelectByte(take, c[i + step], c[i]);
    }
    result.append(chosen.data(), length);
    OPENSSL_cleanse(em.data(), em.size());
    OPENSSL_cleanse(chosen.data(), chosen.size());
  }
  *plaintext = std::move(result);
  return Status::OK();
}

Status DecodeTransported(const Rsa& rsa, std::string_view base64_text, std::string* password) {
  std::optional<std::string> bytes = Base64Decode(base64_text);
  if (!bytes) return Status::Error("base64 decode failed");
  Status st = rsa.Decrypt(*bytes, password);
  if (!st.ok()) return Status::Error("rsa decrypt failed: " + st.message());
  return Status::OK();
}

}  // namespace tw::auth
