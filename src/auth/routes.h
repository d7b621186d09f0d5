// Routes of the account handlers: /api/v1/auth/... and /api/v1/user/....
#pragma once

#include "app/app.h"
#include "http/router.h"

namespace tw::auth {

// Registers the auth group (login, changepwd, logout, publickey) under v1 ("/api/v1"). The
// handlers keep a copy of `app`; the services it points to must outlive the router.
void RegisterAuthRoutes(http::RouterGroup& v1, const App& app);
// Registers the user group (getmenu, userInfo, modifyprofile) under v1.
void RegisterUserRoutes(http::RouterGroup& v1, const App& app);

}  // namespace tw::auth
