/*
 * Binds the account paths to their handlers; the token check is attached route by route in the
 * auth group but once for the whole user group, so a new user route gets it by default.
 */
#include "auth/routes.h"

#include "auth/handlers.h"
#include "auth/middleware.h"

namespace tw::auth {

void RegisterAuthRoutes(http::RouterGroup& v1, const Services& s) {
  // Dereferences s.tokens at registration, so it must be set by then; login and publickey are
  // registered without this check.
  const http::Handler token = JWTAuthMiddleware(*s.tokens);
  http::RouterGroup auth = v1.Group("/auth");
  auth.POST("/login", [s](http::Context& c) { LoginHandler(s, c); });
  auth.POST("/changepwd", token, [s](http::Context& c) { ChangeUserPasswordHandler(s, c); });
  auth.POST("/logout", token, LogoutHandler);
  auth.POST("/publickey", [s](http::Context& c) { GetPublicKeyHandler(s, c); });
}

void RegisterUserRoutes(http::RouterGroup& v1, const Services& s) {
  http::RouterGroup user = v1.Group("/user", {JWTAuthMiddleware(*s.tokens)});
  user.POST("/getmenu", GetMenuHandler);
  user.POST("/userInfo", [s](http::Context& c) { UserInfoHandler(s, c); });
  user.POST("/modifyprofile", [s](http::Context& c) { ModifyProfileHandler(s, c); });
}

}  // namespace tw::auth
