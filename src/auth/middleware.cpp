/*
 * Decides whether a request carries a usable bearer token and passes the token's claims on through
 * the request context. CheckToken writes three context keys and GetCurrentUser reads the user
 * identifier back, so the check has to run earlier in the chain. ParseBearer is the token test
 * behind both CheckToken and BearerTokenValid, which keeps their verdicts on a header value the
 * same.
 */
#include "auth/middleware.h"

#include <optional>
#include <string>

#include "http/envelope.h"

namespace tw::auth {
namespace {

// "Bearer" and the token, split at the first space only: a second space stays in the token
// and makes it fail.
bool ParseBearer(const TokenCodec& codec, std::string_view authorization, MyClaims* claims) {
  const size_t space = authorization.find(' ');
  return space != std::string_view::npos && authorization.substr(0, space) == "Bearer" &&
         codec.ParseToken(authorization.substr(space + 1), claims).ok();
}

}  // namespace

bool BearerTokenValid(const TokenCodec& codec, std::string_view authorization) {
  MyClaims claims;
  return ParseBearer(codec, authorization, &claims);
}

void CheckToken(const TokenCodec& codec, http::Context& c) {
  const std::string authorization = c.Header("Authorization");
  if (authorization.empty()) {
    http::ResponseError(c, CodeNeedLogin);
    // Returning only leaves this function; Abort is what keeps the later handlers from running
    // after the answer.
    c.Abort();
    return;
  }
  if (c.Header(kClientTypeHeader) != kClientWeb) {
    http::ResponseError(c, CodeClientUnknown);
    c.Abort();
    return;
  }
  MyClaims claims;
  if (!ParseBearer(codec, authorization, &claims)) {
    http::ResponseError(c, CodeInvalidToken);
    c.Abort();
    return;
  }
  c.Set(std::string(kCtxUserCode), claims.usercode);
  // GetCurrentUser reads this key as int32_t, so a claim stored with another type would count as
  // no user.
  c.Set(std::string(kCtxUserID), claims.userid);
  c.Set(std::string(kCtxTokenID), claims.jti);
}

http::Handler JWTAuthMiddleware(const TokenCodec& codec) {
  return [codec = &codec](http::Context& c) { CheckToken(*codec, c); };
}

Status ErrorUserNotLogin() { return Status::Error("用户未登录"); }

Status GetCurrentUser(const http::Context& c, int32_t* user_id) {
  std::optional<int32_t> id = c.Get<int32_t>(kCtxUserID);
  if (!id) return ErrorUserNotLogin();
  *user_id = *id;
  return Status::OK();
}

bool CurrentUserOrAnswer(http::Context& c, log::Msg log_text, int32_t* user_id,
                         const std::function<nlohmann::ordered_json()>& msg) {
  const Status st = GetCurrentUser(c, user_id);
  if (st.ok()) return true;
  log::Error(log_text, {log::Err(st.message())});
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  if (msg) {
    http::ResponseErrorWithMsg(c, CodeInternalError, msg());
  } else {
    http::ResponseError(c, CodeInternalError);
  }
  return false;
}

}  // namespace tw::auth
