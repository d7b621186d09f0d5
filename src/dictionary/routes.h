// Routes of the users' own segmentation words and stop words.
#pragma once

#include "app/app.h"
#include "http/router.h"

namespace tw::dictionary {

// Registers the udw group under v1 ("/api/v1"). The handlers keep a copy of `app`; the services
// it points to (pool, person cache, segmenter, token codec) must outlive the router.
void RegisterUdwRoutes(http::RouterGroup& v1, const App& app);
// Registers the udsw group under v1.
void RegisterUdswRoutes(http::RouterGroup& v1, const App& app);

}  // namespace tw::dictionary
