// Routes of knowledge documents.
#pragma once

#include "app/app.h"
#include "http/router.h"

namespace tw::knowledge {

// Registers the kn group under v1 ("/api/v1"), every route behind the token check. Uses
// app.tokens, app.db, app.persons, app.segmenter, app.embedder and app.splitter; they must
// outlive the router.
void RegisterKnRoutes(http::RouterGroup& v1, const App& app);

}  // namespace tw::knowledge
