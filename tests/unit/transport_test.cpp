// Transport decoding of password fields: a ciphertext that does not decrypt yields a stand-in
// password instead of a distinct failure, so that callers answer it as a wrong password.
#include "auth/transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/base64.h"

namespace tw::auth {
namespace {

Rsa MakeKey() {
  std::string priv, pub;
  EXPECT_TRUE(GenRsaKey(2048, &priv, &pub).ok());
  Rsa rsa;
  EXPECT_TRUE(Rsa::Load(priv, pub, &rsa).ok());
  return rsa;
}

// What a browser sends: PKCS#1 v1.5 with the public key, then base64.
std::string Encrypt(const Rsa& rsa, const std::string& plain) {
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

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Rsa(MakeKey());
    other_ = new Rsa(MakeKey());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_;
  }
  static Rsa* server_;
  static Rsa* other_;
};
Rsa* TransportTest::server_ = nullptr;
Rsa* TransportTest::other_ = nullptr;

TEST_F(TransportTest, DecodesWhatTheServerKeyEncrypted) {
  std::string plain;
  Status error;
  EXPECT_EQ(DecodePasswordField(*server_, Encrypt(*server_, "Pässwort-1"), &plain, &error), TransportOutcome::kOk);
  EXPECT_EQ(plain, "Pässwort-1");
}

TEST_F(TransportTest, UndecryptableCiphertextGivesAStableStandIn) {
  const std::string wrong_key = Encrypt(*other_, "secret");
  const std::string random_bytes = Base64Encode(std::string(256, '\x5a'));
  std::string a, b, c;
  Status error;
  ASSERT_EQ(DecodePasswordField(*server_, wrong_key, &a, &error), TransportOutcome::kRejected);
  EXPECT_FALSE(error.ok());  // the reason is there for the log
  ASSERT_EQ(DecodePasswordField(*server_, wrong_key, &b, &error), TransportOutcome::kRejected);
  ASSERT_EQ(DecodePasswordField(*server_, random_bytes, &c, &error), TransportOutcome::kRejected);
  EXPECT_EQ(a, b);  // the same ciphertext always stands for the same password
  EXPECT_NE(a, c);
  EXPECT_NE(a, "secret");
  EXPECT_EQ(a.size(), 64u);
  // Under another key pair the same ciphertext stands for something else.
  std::string d;
  ASSERT_EQ(DecodePasswordField(*other_, random_bytes, &d, &error), TransportOutcome::kRejected);
  EXPECT_NE(c, d);
}

TEST_F(TransportTest, FormatFaultsAreReportedAsSuch) {
  std::string plain = "untouched";
  Status error;
  EXPECT_EQ(DecodePasswordField(*server_, "not base64!", &plain, &error), TransportOutcome::kNotBase64);
  EXPECT_EQ(DecodePasswordField(*server_, "", &plain, &error), TransportOutcome::kUnusable);
  EXPECT_EQ(plain, "untouched");
}

}  // namespace
}  // namespace tw::auth
