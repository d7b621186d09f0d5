#include "knowledge/routes.h"

#include <memory>

#include "auth/middleware.h"
#include "knowledge/kn_api.h"

namespace tw::knowledge {

void RegisterKnRoutes(http::RouterGroup& v1, const App& app) {
  auto deps = std::make_shared<KnDeps>();
  deps->db = app.db;
  deps->persons = app.persons;
  deps->seg = app.segmenter;
  deps->emb = app.embedder;
  deps->splitter = app.splitter;
  deps->memory = app.memory;
  deps->progress = std::make_shared<Progress>();

  http::RouterGroup kn = v1.Group("/kn");
  kn.Use(auth::JWTAuthMiddleware(*app.tokens));
  // Each route's handler captures the shared services.
  // Only the two routes that carry a document's text take bodies above the default limit, and
  // only from requests with a valid token (the transport checks it before reading the body).
  auto route = [&kn, deps](std::string_view path, void (*handler)(const KnDeps&, http::Context&),
                           size_t body_limit = 0) {
    http::Handler h = [deps, handler](http::Context& c) { handler(*deps, c); };
    if (body_limit == 0) {
      kn.POST(path, std::move(h));
    } else {
      kn.POST(path, http::BodyLimit{body_limit, http::BodyGate::kAfterToken}, std::move(h));
    }
  };
  route("/list", GetKnowledgeListHandler);
  route("/detail", GetKnowledgeDetailHandler);
  route("/checkname", CheckKNNameExistHandler);
  route("/add", AddKNHandler, http::kDocumentBodyBytes);
  route("/del", DelKNHandler);
  route("/edit", EditKNHandler, http::kDocumentBodyBytes);
  route("/progress", GetKnowledgeProgressHandler);
}

}  // namespace tw::knowledge
