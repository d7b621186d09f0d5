// Timing of password transport decryption by the padding of the first block: a ciphertext of
// `blocks` blocks whose first block is conforming PKCS#1 v1.5 (the rest real blocks too) against
// one whose first block is random bytes. A decryption that stops at the first bad block answers
// the second much faster - a padding oracle; one that decrypts every block and replaces a bad one
// in constant time takes the same time for both. Rounds interleave the two kinds; prints one JSON
// line with the medians in microseconds:
//   {"blocks":B,"rounds":R,"conforming_us":..,"nonconforming_us":..,"ratio":..}
//
//   rsa_timing_bench [blocks=4] [rounds=400]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/rsa_key.h"

namespace {

std::string EncryptBlock(const std::string& public_pem, const std::string& plain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), int(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) {
    std::abort();
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()) != 1) {
    std::abort();
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 4;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 400;
  if (blocks < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: rsa_timing_bench [blocks] [rounds]\n");
    return 2;
  }
  std::string priv, pub;
  tw::auth::Rsa rsa;
  if (!tw::auth::GenRsaKey(tw::auth::kRsaKeyBits, &priv, &pub).ok() || !tw::auth::Rsa::Load(priv, pub, &rsa).ok()) {
    std::fprintf(stderr, "key set-up failed\n");
    return 1;
  }
  const size_t k = rsa.block_size();
  std::string tail;
  for (int i = 1; i < blocks; ++i) tail += EncryptBlock(pub, "password-part-" + std::to_string(i));
  std::vector<double> good_us, bad_us;
  std::string plain;
  using Clock = std::chrono::steady_clock;
  for (int r = 0; r < rounds; ++r) {
    // A fresh pair each round, so that no cache favours one kind.
    const std::string good = EncryptBlock(pub, "Adm1n-Bench-" + std::to_string(r)) + tail;
    std::string bad(k, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bad.data()), int(k));
    bad[0] = 0;  // below the modulus: the raw operation runs, only the padding is wrong
    bad += tail;
    for (int which = 0; which < 2; ++which) {
      const bool first_good = (which == 0) == (r % 2 == 0);  // alternate the order
      const std::string& c = first_good ? good : bad;
      const auto t0 = Clock::now();
      (void)rsa.Decrypt(c, &plain);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      (first_good ? good_us : bad_us).push_back(us);
    }
  }
  const double g = Median(good_us), b = Median(bad_us);
  std::printf("{\"blocks\":%d,\"rounds\":%d,\"conforming_us\":%.1f,\"nonconforming_us\":%.1f,\"ratio\":%.3f}\n",
              blocks, rounds, g, b, b > 0 ? g / b : 0.0);
  return 0;
}
