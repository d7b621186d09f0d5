/*
 * Checks how login tokens (JWTs signed with HMAC) are made and refused. GenToken builds and signs
 * a token, ParseToken checks it and fills the claims, and SignRaw signs any header and payload
 * with the codec's key, so that a test can get past the signature and reach the checks on the
 * header and the claims. Time comes from a fake clock that the tests set by hand.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/base64.h"

namespace tw::auth {
namespace {

// The dates written out in the payloads below lie around this value, and the golden token holds kT
// + 7200; changing it means changing them too.
constexpr int64_t kT = 1700000000;
const std::string kKey = "test-signing-key";

// The function from fn() keeps a pointer to this object, so the clock must outlive the codec and
// stay where it is. A new value of now counts from the next call on.
struct FakeClock {
  int64_t now = kT;
  UnixClock fn() {
    return [this] { return now; };
  }
};

// Keeps empty parts: "a.b." gives three parts, the last one empty, and an empty token gives one
// empty part.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0, dot;
  while ((dot = token.find('.', start)) != std::string::npos) {
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(TokenTest, IssuesTheExpectedBytes) {
  // Golden token made with Python's hmac and base64 over the same header and payload texts.
  FakeClock clock;
  TokenCodec codec(kKey, clock.fn());
  std::string token;
  int64_t exp = 0;
  ASSERT_TRUE(codec.GenToken(10000, "admin", "42", &token, &exp).ok());
  EXPECT_EQ(exp, kT + 7200);
  // Comparing the whole text also pins the order of the claims and the missing "=" padding, which
  // a round trip through ParseToken would not show.
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJ1c2VyaWQiOjEwMDAwLCJ1c2VyY29kZSI6ImFkbWluIiwiZXhwIjoxNzAwMDA3MjAwLCJqdGkiOiI0MiIsImlzcyI6InRpZGV3ZWxsIn0."
            "CMbJ8zdMOyQqatbD0f66HYTGMTr-OcJ0MbhogH7v72Q");

  MyClaims claims;
  ASSERT_TRUE(codec.ParseToken(token, &claims).ok());
  EXPECT_EQ(claims.userid, 10000);
  EXPECT_EQ(claims.usercode, "admin");
  EXPECT_EQ(claims.jti, "42");
  EXPECT_EQ(claims.iss, "tidewell");
  EXPECT_EQ(claims.exp, kT + 7200);
  EXPECT_EQ(claims.iat, 0);
  EXPECT_TRUE(claims.aud.empty());
}

TEST(TokenTest, ExpiresTwoHoursAfterIssue) {
  FakeClock clock;
  TokenCodec codec(kKey, clock.fn());
  std::string token;
  int64_t exp = 0;
  ASSERT_TRUE(codec.GenToken(7, "u", "1", &token, &exp).ok());
  MyClaims claims;
  // The expiry second itself still counts as valid; the token is refused from one second later.
  clock.now = kT + 7200;
  EXPECT_TRUE(codec.ParseToken(token, &claims).ok());
  clock.now = kT + 7201;
  EXPECT_FALSE(codec.ParseToken(token, &claims).ok());
}

TEST(TokenTest, AcceptsEveryHmacSha2Algorithm) {
  FakeClock clock;
  TokenCodec codec(kKey, clock.fn());
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    std::string token;
    // The algorithm goes in twice: the header names it for ParseToken, the argument chooses the
    // one SignRaw really uses.
    ASSERT_TRUE(codec.SignRaw(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})",
                              R"({"userid":5,"usercode":"x","exp":1700000100})", alg, &token)
                    .ok());
    MyClaims claims;
    EXPECT_TRUE(codec.ParseToken(token, &claims).ok()) << alg;
    EXPECT_EQ(claims.userid, 5) << alg;
  }
}

TEST(TokenTest, RefusesBadTokens) {
  FakeClock clock;
  TokenCodec codec(kKey, clock.fn());
  // Shares the clock and differs only in the key, so its token can be refused for nothing but the
  // signature.
  TokenCodec other_key("another-key", clock.fn());
  std::string good;
  int64_t exp = 0;
  ASSERT_TRUE(codec.GenToken(10000, "admin", "42", &good, &exp).ok());
  std::vector<std::string> p = Split(good);
  ASSERT_EQ(p.size(), 3u);

  // Tokens made here carry a good signature, so a refusal has to come from the header or the
  // claims.
  auto sign = [&](const std::string& header, const std::string& payload, const char* alg = "HS256") {
    std::string t;
    EXPECT_TRUE(codec.SignRaw(header, payload, alg, &t).ok());
    return t;
  };
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  std::string foreign;
  ASSERT_TRUE(other_key.GenToken(10000, "admin", "42", &foreign, &exp).ok());
  std::string tampered_payload = Base64UrlEncode(R"({"userid":1,"usercode":"admin","exp":1700007200})");
  std::string flipped_sig = p[2];
  // Changes the first character, as the last would not do: 32 signature bytes take 43 characters,
  // or 258 bits, so the last one holds two spare bits and a change there may leave the bytes the
  // same. Choosing between A and B makes sure the character differs.
  flipped_sig[0] = flipped_sig[0] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
  };
  // Limits are missed by one where there is one: 2147483648 is the first number beyond a signed
  // 32-bit integer, and the dates lie one second on the wrong side of kT. The deeply nested
  // payload keeps the signature of another one, so it has to be refused whichever check comes
  // first.
  const std::vector<Case> cases = {
      {"other key", foreign},
      {"alg none without signature", Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + p[1] + "."},
      {"alg none keeping the signature", Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + p[1] + "." + p[2]},
      {"alg RS256", Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + p[1] + "." + p[2]},
      {"alg missing", sign(R"({"typ":"JWT"})", R"({"userid":1})")},
      {"alg not text", sign(R"({"alg":256})", R"({"userid":1})")},
      {"payload tampered", p[0] + "." + tampered_payload + "." + p[2]},
      {"signature tampered", p[0] + "." + p[1] + "." + flipped_sig},
      {"signature missing", p[0] + "." + p[1] + "."},
      {"signature padded", good + "="},
      {"two parts", p[0] + "." + p[1]},
      {"four parts", good + "." + p[2]},
      {"not base64url", p[0] + "." + p[1] + "!" + "." + p[2]},
      {"empty", ""},
      {"payload not JSON", sign(hs256, "not json")},
      {"header not an object", sign("[1]", R"({"userid":1})")},
      {"payload not an object", sign(hs256, "[1]")},
      {"userid as text", sign(hs256, R"({"userid":"10000"})")},
      {"userid fractional", sign(hs256, R"({"userid":1.5})")},
      {"userid beyond 32 bits", sign(hs256, R"({"userid":2147483648})")},
      {"usercode as number", sign(hs256, R"({"userid":1,"usercode":5})")},
      {"exp as text", sign(hs256, R"({"userid":1,"exp":"1700007200"})")},
      {"expired", sign(hs256, R"({"userid":1,"exp":1699999999})")},
      {"exp zero counts as present", sign(hs256, R"({"userid":1,"exp":0})")},
      {"not valid before", sign(hs256, R"({"userid":1,"nbf":1700000001})")},
      {"issued in the future", sign(hs256, R"({"userid":1,"iat":1700000001})")},
      {"payload nested deeper than any record",
       p[0] + "." + Base64UrlEncode(R"({"userid":1,"aud":)" + std::string(5000, '[') + std::string(5000, ']') + "}") +
           "." + p[2]},
  };
  for (const Case& c : cases) {
    // Fresh claims for each token, so nothing carries over from the case before.
    MyClaims claims;
    EXPECT_FALSE(codec.ParseToken(c.token, &claims).ok()) << c.name;
  }
}

TEST(TokenTest, AcceptsOptionalClaimsWithinTheirLimits) {
  FakeClock clock;
  TokenCodec codec(kKey, clock.fn());
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // An exp of 1700000000.9 passes with or without its fraction, since an exp equal to the current
  // second is still valid.
  const std::vector<std::string> payloads = {
      R"({"userid":3})",                                      // no exp: never expires
      R"({"userid":3,"nbf":1700000000,"iat":1700000000})",    // exactly now
      R"({"userid":3,"exp":1700000000.9,"aud":["a","b"]})",   // fractional date, list audience
      R"({"userid":3,"aud":"web","sub":"s","extra":{"x":1}})",  // unknown claims ignored
      R"({"userid":null,"usercode":null})",                   // nulls leave zero values
  };
  for (const std::string& payload : payloads) {
    std::string token;
    ASSERT_TRUE(codec.SignRaw(hs256, payload, "HS256", &token).ok());
    MyClaims claims;
    EXPECT_TRUE(codec.ParseToken(token, &claims).ok()) << payload;
  }
}

}  // namespace
}  // namespace tw::auth
