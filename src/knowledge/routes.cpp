#include "knowledge/routes.h"

#include <string_view>
#include <utility>

#include "auth/middleware.h"
#include "knowledge/kn_api.h"

namespace tw::knowledge {

void RegisterKnRoutes(http::RouterGroup& v1, const Services& services) {
  http::RouterGroup kn = v1.Group("/kn");
  kn.Use(auth::JWTAuthMiddleware(*services.tokens));
  // Each route's handler keeps a copy of the services.
  // Only the two routes that carry a document's text take bodies above the default limit, and
  // only from requests with a valid token (the transport checks it before reading the body).
  auto route = [&kn, services](std::string_view path, void (*handler)(const Services&, http::Context&),
                               size_t body_limit = 0) {
    http::Handler h = [services, handler](http::Context& c) { handler(services, c); };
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
  route("/limits", GetKnowledgeLimitsHandler);
  route("/hittest", HitTestHandler);
}

}  // namespace tw::knowledge
