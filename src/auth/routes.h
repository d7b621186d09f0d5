// Routes of the account handlers: /api/v1/auth/... and /api/v1/user/....
#pragma once

#include "auth/services.h"
#include "http/router.h"

namespace tw::auth {

// Registers the auth group (login, changepwd, logout, publickey) under v1 ("/api/v1"). The
// handlers keep a copy of `s`; the services it points to must outlive the router.
void RegisterAuthRoutes(http::RouterGroup& v1, const Services& s);
// Registers the user group (getmenu, userInfo, modifyprofile) under v1 (uses s.tokens, s.db,
// s.persons).
void RegisterUserRoutes(http::RouterGroup& v1, const Services& s);

}  // namespace tw::auth
