// Request handlers of the landing page and the public ping (registered by routes.cpp).
//
// Each takes the services it uses from `s` (read-only); safe on any number of request threads.
#pragma once

#include "landing/routes.h"
#include "http/context.h"

namespace tw::landing {

// POST /api/v1/land/get (public): the landing page texts; no body is read.
void GetLandingPageInfoHandler(const Services& s, http::Context& c);
// POST /api/v1/land/modify (token): saves the texts under the optimistic lock on ts.
void ModifyLandingPageInfoHandler(const Services& s, http::Context& c);
// POST /ping and /api/v1/pub/ping (public): the API's base path and the configured name.
void PubServerPing(const Services& s, http::Context& c);

}  // namespace tw::landing
