// Routes of the users' own segmentation words and stop words.
#pragma once

#include "http/router.h"

namespace tw::dictionary {

// Registers the udw group under v1 ("/api/v1").
void RegisterUdwRoutes(http::RouterGroup& v1);
// Registers the udsw group under v1.
void RegisterUdswRoutes(http::RouterGroup& v1);

}  // namespace tw::dictionary
