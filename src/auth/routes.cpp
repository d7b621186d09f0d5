#include "auth/routes.h"

#include "auth/handlers.h"
#include "auth/middleware.h"

namespace tw::auth {

void RegisterAuthRoutes(http::RouterGroup& v1, const App& app, const LoginGuards& guards) {
  const http::Handler token = JWTAuthMiddleware(*app.tokens);
  http::RouterGroup auth = v1.Group("/auth");
  auth.POST("/login", [app, guards](http::Context& c) { LoginHandler(app, guards, c); });
  auth.POST("/changepwd", token, [app](http::Context& c) { ChangeUserPasswordHandler(app, c); });
  auth.POST("/logout", token, LogoutHandler);
  auth.POST("/publickey", [app](http::Context& c) { GetPublicKeyHandler(app, c); });
}

void RegisterUserRoutes(http::RouterGroup& v1, const App& app) {
  http::RouterGroup user = v1.Group("/user", {JWTAuthMiddleware(*app.tokens)});
  user.POST("/getmenu", GetMenuHandler);
  user.POST("/userInfo", [app](http::Context& c) { UserInfoHandler(app, c); });
  user.POST("/modifyprofile", [app](http::Context& c) { ModifyProfileHandler(app, c); });
}

}  // namespace tw::auth
