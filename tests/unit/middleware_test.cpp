// The token check of protected routes: the order of its refusals (1101, 1102, 1100), the exact
// form of the Authorization header, and the values it hands to the handler.
#include "auth/middleware.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tw::auth {
namespace {

// Tests pass this fixed time, or one derived from it, to the codec as its clock, so expiry never
// depends on the real time.
constexpr int64_t kIssued = 1'750'000'000;
const std::string kKey = "middleware-test-key";

// The defaults mean "not set": code stays 0 when the handler was reached, and the user values stay
// empty when the request was refused.
struct Outcome {
  bool reached = false;  // the handler after the middleware ran
  int64_t code = 0;      // envelope code when the middleware answered
  int32_t user_id = 0;
  std::string user_code, token_id;
};

// Sends one request through CheckToken and a recording handler. nullopt leaves a header out, while
// an empty string sends it with no value, so the two cases can be told apart.
Outcome RunChain(const TokenCodec& codec, std::optional<std::string> authorization, std::optional<std::string> client) {
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/v1/user/getmenu";
  if (authorization) req.headers.emplace("Authorization", *authorization);
  if (client) req.headers.emplace("XClientType", *client);
  http::Context c(req);
  Outcome out;
  http::HandlersChain chain{
      [&](http::Context& ctx) { CheckToken(codec, ctx); },
      [&](http::Context& ctx) {
        // This handler runs only if CheckToken did not abort the chain, so setting the flag here
        // is the proof of acceptance.
        out.reached = true;
        EXPECT_TRUE(GetCurrentUser(ctx, &out.user_id).ok());
        out.user_code = ctx.Get<std::string>(kCtxUserCode).value_or("");
        out.token_id = ctx.Get<std::string>(kCtxTokenID).value_or("");
      },
  };
  c.Run(&chain);
  // A refusal must both abort the chain and leave a JSON envelope; its status is 90901 whichever
  // code it carries.
  if (!out.reached) {
    EXPECT_TRUE(c.IsAborted());
    auto env = nlohmann::json::parse(c.response_body());
    out.code = env["code"].get<int64_t>();
    EXPECT_EQ(env["status"], 90901);
  }
  return out;
}

// Signs a token with the given key as if the time were now; the claims are the ones the acceptance
// test expects back.
std::string Issue(const std::string& key, int64_t now) {
  std::string token;
  int64_t exp = 0;
  EXPECT_TRUE(TokenCodec(key, [now] { return now; }).GenToken(10000, "admin", "4242", &token, &exp).ok());
  return token;
}

TEST(AuthMiddlewareTest, RefusalsComeInTheirOrder) {
  // The clock stands ten seconds after issue, so no row can be refused because the token expired.
  const TokenCodec codec(kKey, [] { return kIssued + 10; });
  const std::string good = Issue(kKey, kIssued);
  const std::string other_key = Issue("another-key", kIssued);
  struct Case {
    const char* what;
    std::optional<std::string> authorization, client;
    // Rows with two faults fix the order of the checks. A missing token with an unknown client
    // gives 1101, so the token's presence is tested first; a bad token with a wrong client gives
    // 1102, so the client type is tested before the token is verified.
    int64_t code;
  } cases[] = {
      {"no header at all", std::nullopt, std::nullopt, 1101},
      {"no token, unknown client", std::nullopt, "other", 1101},
      {"empty Authorization", "", "lumaweb", 1101},
      {"no client type", "Bearer " + good, std::nullopt, 1102},
      {"client type in capitals", "Bearer " + good, "LUMAWEB", 1102},
      {"mobile client", "Bearer " + good, "lumamob", 1102},
      {"bad token and capitals", "Bearer x.y.z", "LUMAWEB", 1102},
      {"two spaces after Bearer", "Bearer  " + good, "lumaweb", 1100},
      {"lower-case scheme", "bearer " + good, "lumaweb", 1100},
      {"other scheme", "Token " + good, "lumaweb", 1100},
      {"scheme without token", "Bearer", "lumaweb", 1100},
      {"token without scheme", good, "lumaweb", 1100},
      {"signed with another key", "Bearer " + other_key, "lumaweb", 1100},
      {"tampered token", "Bearer " + good + "A", "lumaweb", 1100},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Outcome out = RunChain(codec, tc.authorization, tc.client);
    EXPECT_FALSE(out.reached);
    EXPECT_EQ(out.code, tc.code);
  }
}

// The codec temporaries live until the end of each full RunChain call, so passing them by
// reference is valid.
TEST(AuthMiddlewareTest, AcceptedTokenHandsItsClaimsOn) {
  const std::string good = Issue(kKey, kIssued);
  // Valid through the last second of its two hours, refused one second later.
  Outcome last = RunChain(TokenCodec(kKey, [] { return kIssued + kTokenLifetimeSeconds; }), "Bearer " + good, "lumaweb");
  // Stops here on a refusal, as the claims below would then only be defaults.
  ASSERT_TRUE(last.reached);
  EXPECT_EQ(last.user_id, 10000);
  EXPECT_EQ(last.user_code, "admin");
  EXPECT_EQ(last.token_id, "4242");
  Outcome late = RunChain(TokenCodec(kKey, [] { return kIssued + kTokenLifetimeSeconds + 1; }), "Bearer " + good, "lumaweb");
  EXPECT_FALSE(late.reached);
  EXPECT_EQ(late.code, 1100);
}

TEST(AuthMiddlewareTest, CurrentUserNeedsTheMiddlewaresValue) {
  httplib::Request req;
  http::Context c(req);
  // 7 is a marker: a failed lookup must leave the caller's variable untouched.
  int32_t id = 7;
  Status st = GetCurrentUser(c, &id);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "用户未登录");
  EXPECT_EQ(id, 7);
  // The lookup matches the stored type exactly and does not convert, so code that sets this key
  // must store an int32_t even though 10000 fits both types.
  c.Set(std::string(kCtxUserID), int64_t{10000});  // a value of another type is no user
  EXPECT_FALSE(GetCurrentUser(c, &id).ok());
  // Setting the same key again replaces the earlier value, and the lookup then succeeds.
  c.Set(std::string(kCtxUserID), int32_t{10000});
  ASSERT_TRUE(GetCurrentUser(c, &id).ok());
  EXPECT_EQ(id, 10000);
}

}  // namespace
}  // namespace tw::auth
