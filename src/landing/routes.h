// Routes of the landing page and the public ping.
#pragma once

#include "app/app.h"
#include "http/router.h"

namespace tw::landing {

// Registers the pub group (/api/v1/pub/ping) under v1. The handlers keep a copy of `app`; the
// services it points to must outlive the router.
void RegisterPubRoutes(http::RouterGroup& v1, const App& app);
// Registers the land group (/api/v1/land/get, /api/v1/land/modify) under v1.
void RegisterLandRoutes(http::RouterGroup& v1, const App& app);
// Registers POST /ping at the root.
void RegisterPing(http::Router& router, const App& app);

}  // namespace tw::landing
