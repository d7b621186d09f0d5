// Routes of the landing page and the public ping.
#pragma once

#include <string>

#include "http/router.h"

namespace tw::store { class Pool; class ByteCache; }
namespace tw::auth { class TokenCodec; }

namespace tw::landing {

// What the landing and ping routes use; main.cpp builds each and keeps it alive until the server
// has stopped.
struct Services {
  store::Pool* db = nullptr;
  store::ByteCache* persons = nullptr;  // person cache
  const auth::TokenCodec* tokens = nullptr;
  std::string name;                     // the configured service name the ping answers
};

// Registers the pub group (/api/v1/pub/ping) under v1. The handlers keep a copy of `s`; the
// services it points to must outlive the router.
void RegisterPubRoutes(http::RouterGroup& v1, const Services& s);
// Registers the land group (/api/v1/land/get, /api/v1/land/modify) under v1.
void RegisterLandRoutes(http::RouterGroup& v1, const Services& s);
// Registers POST /ping at the root.
void RegisterPing(http::Router& router, const Services& s);

}  // namespace tw::landing
