// Routes of the account handlers: /api/v1/auth/... and /api/v1/user/....
#pragma once

#include "app/app.h"
#include "auth/handlers.h"
#include "http/router.h"

namespace tw::auth {

// Registers the auth group (login, changepwd, logout, publickey) under v1 ("/api/v1"). The
// handlers keep a copy of `app` and `guards`; the services they point to must outlive the router.
void RegisterAuthRoutes(http::RouterGroup& v1, const App& app, const LoginGuards& guards);
// Registers the user group (getmenu, userInfo, modifyprofile) under v1.
void RegisterUserRoutes(http::RouterGroup& v1, const App& app);

}  // namespace tw::auth
