// What a browser sends as a password: PKCS#1 v1.5 with the server's public key, then base64.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/base64.h"
#include "auth/rsa_key.h"

namespace tw::auth {

inline std::string EncryptForTransport(const Rsa& rsa, const std::string& plain) {
  const std::string& pem = rsa.GetPublicKey();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()), 1);
  std::string out(len, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()), 1);
  out.resize(len);
  return Base64Encode(out);
}

}  // namespace tw::auth
