// Routes of the landing page and the public ping.
#pragma once

#include "http/router.h"

namespace tw::landing {

// Registers the pub group (/api/v1/pub/ping) under v1.
void RegisterPubRoutes(http::RouterGroup& v1);
// Registers the land group (/api/v1/land/get, /api/v1/land/modify) under v1.
void RegisterLandRoutes(http::RouterGroup& v1);
// Registers POST /ping at the root.
void RegisterPing(http::Router& router);

}  // namespace tw::landing
