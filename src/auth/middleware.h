// The authentication middleware of the protected routes and the current-user lookup.
//
// JWTAuthMiddleware checks, in this order: an Authorization header is present (else 1101), the
// XClientType header is exactly "lumaweb" (else 1102), and Authorization is "Bearer", one space
// and a token that ParseToken accepts (else 1100). On success it puts `userid` (int32_t),
// `usercode` and `tokenid` (std::string) into the request context and the chain goes on; on
// failure it answers the error envelope and aborts the chain. Token faults are not logged.
//
// Holds nothing but a pointer to the server's token codec (immutable). Safe on any number of
// request threads.
#pragma once

#include <cstdint>
#include <functional>

#include "auth/token.h"
#include "core/log.h"
#include "core/status.h"
#include "http/context.h"

namespace tw::auth {

// Request-context keys set by the middleware.
inline constexpr std::string_view kCtxUserID = "userid";
inline constexpr std::string_view kCtxUserCode = "usercode";
inline constexpr std::string_view kCtxTokenID = "tokenid";

// The one client type the token check accepts (login and logout also accept kClientMobile).
inline constexpr std::string_view kClientWeb = "lumaweb";
inline constexpr std::string_view kClientMobile = "lumamob";
inline constexpr std::string_view kClientTypeHeader = "XClientType";

// The middleware checking tokens with `codec` (the one start-up built). REQUIRES: codec outlives
// every route that uses the middleware.
http::Handler JWTAuthMiddleware(const TokenCodec& codec);
// The check itself, for one request.
void CheckToken(const TokenCodec& codec, http::Context& c);
// Whether an Authorization header value is "Bearer", one space and a token that ParseToken
// accepts: the middleware's token test, for the transport's body-limit gate (router.h,
// SetTokenCheck). Safe on any number of threads.
bool BearerTokenValid(const TokenCodec& codec, std::string_view authorization);

// The error of a request that carries no user: "用户未登录".
Status ErrorUserNotLogin();

// The user identifier the middleware put into the context. On routes without the middleware,
// or when the value is missing or not an int32_t, returns ErrorUserNotLogin and leaves *user_id
// unchanged.
Status GetCurrentUser(const http::Context& c, int32_t* user_id);

// The "current user or 1099" step of a handler behind the token check: sets *user_id and gives
// true; else writes `log_text` at ERROR with the error, answers 1099 — with `msg` as the
// envelope's msg when given (ResponseErrorWithMsg; `msg` is called only then), else
// ResponseError — and gives false.
bool CurrentUserOrAnswer(http::Context& c, log::Msg log_text, int32_t* user_id,
                         const std::function<nlohmann::ordered_json()>& msg = nullptr);

}  // namespace tw::auth
