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
  deps->progress = std::make_shared<Progress>();

  http::RouterGroup kn = v1.Group("/kn");
  kn.Use([tokens = app.tokens](http::Context& c) { auth::CheckToken(*tokens, c); });
  // Each route's handler captures the shared services.
  auto route = [&kn, deps](std::string_view path, void (*handler)(const KnDeps&, http::Context&)) {
    kn.POST(path, [deps, handler](http::Context& c) { handler(*deps, c); });
  };
  route("/list", GetKnowledgeListHandler);
  route("/detail", GetKnowledgeDetailHandler);
  route("/checkname", CheckKNNameExistHandler);
  route("/add", AddKNHandler);
  route("/del", DelKNHandler);
  route("/edit", EditKNHandler);
  route("/progress", GetKnowledgeProgressHandler);
}

}  // namespace tw::knowledge
