#include "auth/routes.h"

#include "auth/middleware.h"
#include "auth/handlers.h"

namespace tw::auth {

void RegisterAuthRoutes(http::RouterGroup& v1) {
  http::RouterGroup auth = v1.Group("/auth");
  auth.POST("/login", LoginHandler);
  auth.POST("/changepwd", JWTAuthMiddleware, ChangeUserPasswordHandler);
  auth.POST("/logout", JWTAuthMiddleware, LogoutHandler);
  auth.POST("/publickey", GetPublicKeyHandler);
}

void RegisterUserRoutes(http::RouterGroup& v1) {
  http::RouterGroup user = v1.Group("/user", {JWTAuthMiddleware});
  user.POST("/getmenu", GetMenuHandler);
  user.POST("/userInfo", UserInfoHandler);
  user.POST("/modifyprofile", ModifyProfileHandler);
}

}  // namespace tw::auth
