/*
 * Checks how passwords are stored and how both stored forms are read back. HashPassword writes a
 * tag, an iteration count, a salt and a key joined by dollar signs. VerifyPassword takes that form
 * with whatever count it names, and also the legacy form, which is the password's bytes in
 * hexadecimal followed by a fixed tail. Its result keeps the match apart from the legacy flag.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::auth {
namespace {

// 32 hexadecimal digits: the fixed tail of every legacy value.
const std::string kLegacyTail = "8f14e45fceea167a5a36dedd4bea2543";

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xe5 held in a signed char would be negative, and
  // the shift would index before the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(HashPasswordTest, WritesTheCurrentFormWithAFreshSaltEachTime) {
  std::string a, b;
  ASSERT_TRUE(HashPassword("s3cret-Pass", &a).ok());
  ASSERT_TRUE(HashPassword("s3cret-Pass", &b).ok());
  EXPECT_NE(a, b);
  for (const std::string& stored : {a, b}) {
    // The parts add up as 21 characters of tag and count, 32 salt digits, one dollar sign and 64
    // key digits: 21 + 32 + 1 + 64 = 118.
    ASSERT_EQ(stored.size(), 118u) << stored;
    EXPECT_EQ(stored.substr(0, 21), "pbkdf2-sha256$600000$");
    EXPECT_EQ(stored[53], '$');
    // The first character from 21 on that is no lower-case hex digit is the separator at 53, which
    // proves the salt is 32 digits long.
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 21), 53u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 54), std::string::npos);
    VerifyResult r = VerifyPassword("s3cret-Pass", stored);
    EXPECT_TRUE(r.match);
    EXPECT_FALSE(r.legacy);
    EXPECT_FALSE(VerifyPassword("s3cret-pass", stored).match);
    EXPECT_FALSE(VerifyPassword("", stored).match);
  }
}

TEST(VerifyPasswordTest, ReadsValuesWrittenByOtherPbkdf2Implementations) {
  // Made with Python's hashlib.pbkdf2_hmac("sha256", "päss word".encode(), salt, 1000): the
  // stored count is used, and the password is taken as UTF-8 bytes.
  const std::string stored =
      "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
      "8304befce9ab98b3a08764e780d12731252e6473fbe057e8332e8aa3775cf779";
  // The two escapes are the UTF-8 bytes of ä. The second one ends at the s, which is no hex digit.
  EXPECT_TRUE(VerifyPassword("p\xc3\xa4ss word", stored).match);
  EXPECT_FALSE(VerifyPassword("pass word", stored).match);
}

// The legacy flag tells the form and not the outcome, so a wrong password against a well-formed
// legacy value still sets it. "Secret1" has 7 bytes and gives 14 digits before the 32 of the tail.
// Values shorter than the tail, of odd length or with other characters are not legacy at all.
TEST(VerifyPasswordTest, LegacyValues) {
  struct Case {
    const char* name;
    std::string password;
    std::string stored;
    bool match;
    bool legacy;
  };
  const std::vector<Case> cases = {
      {"lower-case digits", "Secret1", Hex("Secret1", false) + kLegacyTail, true, true},
      {"upper-case digits", "Secret1", Hex("Secret1", true) + "8F9D7D8547124CFDF3A1321581FF1850", true, true},
      {"password case counts", "secret1", Hex("Secret1", false) + kLegacyTail, false, true},
      {"password longer", "Secret12", Hex("Secret1", false) + kLegacyTail, false, true},
      {"empty password", "", kLegacyTail, true, true},
      {"non-ASCII password", "密码", Hex("密码", false) + kLegacyTail, true, true},
      {"too short", "", kLegacyTail.substr(0, 30), false, false},
      {"odd length", "a", "6" + kLegacyTail, false, false},
      {"not hexadecimal", "a", "6g" + kLegacyTail, false, false},
  };
  for (const Case& c : cases) {
    VerifyResult r = VerifyPassword(c.password, c.stored);
    EXPECT_EQ(r.match, c.match) << c.name;
    EXPECT_EQ(r.legacy, c.legacy) << c.name;
  }
}

TEST(VerifyPasswordTest, MalformedCurrentValuesNeverMatch) {
  std::string good;
  ASSERT_TRUE(HashPassword("pw", &good).ok());
  // Salt and key are cut from a real value at the offsets checked above, so each bad string below
  // spoils one thing while the password stays right.
  const std::string salt = good.substr(21, 32), key = good.substr(54);
  const std::vector<std::string> bad = {
      "pbkdf2-sha256$600000$" + salt,                          // three fields
      "pbkdf2-sha256$600000$" + salt + "$" + key + "$extra",   // five fields
      "pbkdf2-sha256$6e5$" + salt + "$" + key,                 // count does not read
      "pbkdf2-sha256$0$" + salt + "$" + key,                   // count zero
      "pbkdf2-sha256$-1$" + salt + "$" + key,                  // negative count
      "pbkdf2-sha256$99999999999$" + salt + "$" + key,         // count out of range
      "pbkdf2-sha256$600000$" + salt.substr(1) + "$" + key,    // odd salt
      "pbkdf2-sha256$600000$zz" + salt.substr(2) + "$" + key,  // salt not hex
      "pbkdf2-sha256$600000$" + salt + "$",                    // empty key
      "pbkdf2-sha256$600000$$" + key,                          // empty salt
      "pbkdf2-sha1$600000$" + salt + "$" + key,                // other tag
      "",
      "plain text password",
  };
  for (const std::string& stored : bad) {
    EXPECT_FALSE(VerifyPassword("pw", stored).match) << stored;
  }
  // The unspoiled value still matches, so the refusals above come from the damage and not from the
  // password.
  EXPECT_TRUE(VerifyPassword("pw", good).match);
}

}  // namespace
}  // namespace tw::auth
