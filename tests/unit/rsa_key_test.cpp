#include "auth/rsa_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/base64.h"

namespace tw::auth {
namespace {

// Encrypts `plain` with the public key as a browser client does (PKCS#1 v1.5, one block).
std::string EncryptBlock(const std::string& public_pem, const std::string& plain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), int(public_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) <= 0) {
    return {};
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) <= 0) {
    return {};
  }
  out.resize(len);
  return out;
}

// Re-encodes a PKCS#1 private key as PKCS#8 ("PRIVATE KEY").
std::string ToPkcs8(const std::string& pkcs1_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pkcs1_pem.data(), int(pkcs1_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

class RsaTest : public ::testing::Test {
 protected:
  // Two key pairs made once: generation costs tens of milliseconds each.
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenRsaKey(kRsaKeyBits, &priv_, &pub_).ok());
    ASSERT_TRUE(GenRsaKey(kRsaKeyBits, &other_priv_, &other_pub_).ok());
  }
  static std::string priv_, pub_, other_priv_, other_pub_;
};
std::string RsaTest::priv_, RsaTest::pub_, RsaTest::other_priv_, RsaTest::other_pub_;

TEST_F(RsaTest, GeneratesStandardPemTexts) {
  const std::string priv_begin = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::string pub_begin = "-----BEGIN PUBLIC KEY-----\n";
  EXPECT_EQ(priv_.substr(0, priv_begin.size()), priv_begin);
  EXPECT_EQ(pub_.substr(0, pub_begin.size()), pub_begin);
  EXPECT_TRUE(priv_.ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(pub_.ends_with("-----END PUBLIC KEY-----\n"));
  for (const std::string* pem : {&priv_, &pub_}) {
    size_t start = 0, end;
    while ((end = pem->find('\n', start)) != std::string::npos) {
      EXPECT_LE(end - start, 64u);
      start = end + 1;
    }
  }
  Rsa rsa;
  ASSERT_TRUE(Rsa::Load(priv_, pub_, &rsa).ok());
  EXPECT_EQ(rsa.block_size(), 256u);
  EXPECT_EQ(rsa.GetPublicKey(), pub_);
}

TEST_F(RsaTest, DecryptsOneAndTwoBlocks) {
  Rsa rsa;
  ASSERT_TRUE(Rsa::Load(priv_, pub_, &rsa).ok());
  std::string first = EncryptBlock(pub_, "Adm1n-first-half");
  std::string second = EncryptBlock(pub_, "-and second 密码");
  ASSERT_EQ(first.size(), 256u);
  ASSERT_EQ(second.size(), 256u);

  std::string plain;
  ASSERT_TRUE(rsa.Decrypt(first, &plain).ok());
  EXPECT_EQ(plain, "Adm1n-first-half");
  ASSERT_TRUE(rsa.Decrypt(first + second, &plain).ok());
  EXPECT_EQ(plain, "Adm1n-first-half-and second 密码");

  // The transport form: base64 of the ciphertext.
  ASSERT_TRUE(DecodeTransported(rsa, Base64Encode(first + second), &plain).ok());
  EXPECT_EQ(plain, "Adm1n-first-half-and second 密码");
}

TEST_F(RsaTest, RefusesWhatItCannotDecrypt) {
  Rsa rsa, other;
  ASSERT_TRUE(Rsa::Load(priv_, pub_, &rsa).ok());
  ASSERT_TRUE(Rsa::Load(other_priv_, other_pub_, &other).ok());
  std::string block = EncryptBlock(pub_, "secret");
  std::string plain;
  // A foreign or corrupted block decrypts to random bytes, which have valid padding about once in
  // 65,000 tries; the plaintext is then still never the original.
  auto refused = [&](const Rsa& key, const std::string& cipher) {
    plain.clear();
    return !key.Decrypt(cipher, &plain).ok() || plain != "secret";
  };

  EXPECT_FALSE(rsa.Decrypt("", &plain).ok());
  EXPECT_TRUE(refused(other, block)) << "decrypted with the wrong key";
  EXPECT_TRUE(refused(rsa, block + block.substr(0, 100))) << "short last piece";
  std::string corrupt = block;
  corrupt[10] = char(corrupt[10] ^ 0x55);
  EXPECT_TRUE(refused(rsa, corrupt));

  const std::string good = Base64Encode(block);
  for (const std::string& text : {std::string(), std::string("not base64!"), good.substr(1), good + "="}) {
    EXPECT_FALSE(DecodeTransported(rsa, text, &plain).ok()) << text;
  }
}

TEST_F(RsaTest, LoadsPkcs8PrivateKeysAndRefusesOthers) {
  Rsa rsa;
  std::string pkcs8 = ToPkcs8(priv_);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  ASSERT_TRUE(Rsa::Load(pkcs8, pub_, &rsa).ok());
  std::string plain;
  ASSERT_TRUE(rsa.Decrypt(EncryptBlock(pub_, "pk8"), &plain).ok());
  EXPECT_EQ(plain, "pk8");

  // An EC key is not usable for the transport.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> ec_out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(ec_out.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(ec_out.get(), &data);
  std::string ec_pem(data, size_t(n));

  EXPECT_FALSE(Rsa::Load(ec_pem, pub_, &rsa).ok());
  EXPECT_FALSE(Rsa::Load("garbage", pub_, &rsa).ok());
  EXPECT_FALSE(Rsa::Load(priv_, "garbage", &rsa).ok());
  EXPECT_FALSE(Rsa::Load(priv_, priv_, &rsa).ok()) << "private key given as public";
}

}  // namespace
}  // namespace tw::auth
