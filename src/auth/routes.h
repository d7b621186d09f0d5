// Routes of the account handlers: /api/v1/auth/... and /api/v1/user/....
#pragma once

#include "http/router.h"

namespace tw::auth {

// Registers the auth group (login, changepwd, logout, publickey) under v1 ("/api/v1").
void RegisterAuthRoutes(http::RouterGroup& v1);
// Registers the user group (getmenu, userInfo, modifyprofile) under v1.
void RegisterUserRoutes(http::RouterGroup& v1);

}  // namespace tw::auth
