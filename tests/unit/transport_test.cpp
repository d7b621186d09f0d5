// Transport decoding of password fields: a block whose padding does not check out yields a
// stand-in instead of a distinct failure (implicit rejection), so that callers answer it as a
// wrong password; only format faults (not base64, empty, too many blocks) are reported.
#include "auth/transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/base64.h"
#include "rsa_test_util.h"

namespace tw::auth {
namespace {

Rsa MakeKey() {
  std::string priv, pub;
  EXPECT_TRUE(GenRsaKey(2048, &priv, &pub).ok());
  Rsa rsa;
  EXPECT_TRUE(Rsa::Load(priv, pub, &rsa).ok());
  return rsa;
}


// A raw RSA block (no padding added) of the given encoded message, so that tests can lay out
// padding that is almost right.
std::string RawBlock(const Rsa& rsa, const std::string& em) {
  const std::string& pem = rsa.GetPublicKey();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  size_t len = em.size();
  std::string out(len, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(em.data()), em.size()),
            1);
  return out;
}

// 00 02, `ps` bytes of padding (nonzero), 00, message; `first` and `second` replace 00 02.
std::string Layout(size_t ps, const std::string& msg, char first = 0, char second = 2) {
  std::string em;
  em += first;
  em += second;
  em += std::string(ps, '\x7f');
  em += '\0';
  em += msg;
  return em;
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
  EXPECT_EQ(DecodePasswordField(*server_, EncryptForTransport(*server_, "Pässwort-1"), &plain, &error), TransportOutcome::kOk);
  EXPECT_EQ(plain, "Pässwort-1");
}

TEST_F(TransportTest, UndecryptableCiphertextGivesAStableStandIn) {
  const std::string wrong_key = EncryptForTransport(*other_, "secret");
  const std::string random_bytes = Base64Encode(std::string(256, '\x5a'));
  std::string a, b, c;
  Status error;
  ASSERT_EQ(DecodePasswordField(*server_, wrong_key, &a, &error), TransportOutcome::kOk);
  ASSERT_EQ(DecodePasswordField(*server_, wrong_key, &b, &error), TransportOutcome::kOk);
  ASSERT_EQ(DecodePasswordField(*server_, random_bytes, &c, &error), TransportOutcome::kOk);
  EXPECT_EQ(a, b);  // the same ciphertext always stands for the same password
  EXPECT_NE(a, c);
  EXPECT_NE(a, "secret");
  EXPECT_LE(a.size(), 245u);  // a length a real block could have
  // Under another key pair the same ciphertext stands for something else.
  std::string d;
  ASSERT_EQ(DecodePasswordField(*other_, random_bytes, &d, &error), TransportOutcome::kOk);
  EXPECT_NE(c, d);
}

// The padding check itself, on blocks laid out by hand: what is valid decrypts to its message,
// everything else (each one rule broken) to a stand-in, never to the message.
TEST_F(TransportTest, PaddingRulesOnHandMadeBlocks) {
  const std::string msg = "Adm1n-pass";
  const size_t k = server_->block_size();
  struct Case {
    const char* name;
    std::string em;
    bool valid;
  };
  const Case cases[] = {
      {"ordinary", Layout(k - 3 - msg.size(), msg), true},
      {"eight padding bytes", Layout(8, std::string(k - 11, 'm')), true},
      {"empty message", Layout(k - 3, ""), true},
      {"seven padding bytes", Layout(7, std::string(k - 10, 'm')), false},
      {"first byte 01", Layout(k - 3 - msg.size(), msg, 1, 2), false},
      {"block type 01", Layout(k - 3 - msg.size(), msg, 0, 1), false},
      {"no separator", std::string(1, '\0') + "\x02" + std::string(k - 2, '\x7f'), false},
  };
  for (const Case& tc : cases) {
    ASSERT_EQ(tc.em.size(), k) << tc.name;
    const std::string block = RawBlock(*server_, tc.em);
    std::string plain, again;
    Status error;
    ASSERT_EQ(DecodePasswordField(*server_, Base64Encode(block), &plain, &error), TransportOutcome::kOk) << tc.name;
    const std::string expected = tc.em.substr(tc.em.find('\0', 2) == std::string::npos ? k : tc.em.find('\0', 2) + 1);
    if (tc.valid) {
      EXPECT_EQ(plain, expected) << tc.name;
    } else {
      EXPECT_NE(plain, expected) << tc.name;
      EXPECT_NE(plain, msg) << tc.name;
      ASSERT_EQ(DecodePasswordField(*server_, Base64Encode(block), &again, &error), TransportOutcome::kOk);
      EXPECT_EQ(plain, again) << tc.name;
    }
  }
}

// Every block is decrypted: a bad block in the middle is replaced on its own, and the blocks
// around it keep their plaintexts.
TEST_F(TransportTest, EachBlockIsReplacedOnItsOwn) {
  auto bytes = [](const std::string& b64) { return *Base64Decode(b64); };
  const std::string good1 = bytes(EncryptForTransport(*server_, "first-")), good2 = bytes(EncryptForTransport(*server_, "-last"));
  const std::string bad = bytes(EncryptForTransport(*other_, "xxxx"));
  std::string plain, stand_in;
  Status error;
  ASSERT_EQ(DecodePasswordField(*server_, Base64Encode(bad), &stand_in, &error), TransportOutcome::kOk);
  ASSERT_EQ(DecodePasswordField(*server_, Base64Encode(good1 + bad + good2), &plain, &error), TransportOutcome::kOk);
  EXPECT_EQ(plain, "first-" + stand_in + "-last");
}

TEST_F(TransportTest, MoreThanFourBlocksAreRefusedUnread) {
  const std::string block = *Base64Decode(EncryptForTransport(*server_, "ab"));
  std::string four, five;
  for (size_t i = 0; i < kMaxTransportBlocks; ++i) four += block;
  five = four + block;
  std::string plain;
  Status error;
  ASSERT_EQ(DecodePasswordField(*server_, Base64Encode(four), &plain, &error), TransportOutcome::kOk);
  EXPECT_EQ(plain, "abababab");
  plain = "untouched";
  EXPECT_EQ(DecodePasswordField(*server_, Base64Encode(five), &plain, &error), TransportOutcome::kUnusable);
  EXPECT_NE(error.message().find("blocks"), std::string::npos) << error.message();
  EXPECT_EQ(plain, "untouched");
  // A short fifth piece counts as a block too.
  EXPECT_EQ(DecodePasswordField(*server_, Base64Encode(four + "x"), &plain, &error), TransportOutcome::kUnusable);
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
