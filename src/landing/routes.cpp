#include "landing/routes.h"

#include "auth/middleware.h"
#include "core/config.h"
#include "http/envelope.h"
#include "landing/handlers.h"

namespace tw::landing {
namespace {

// A handler of this module bound to the start-up services.
http::Handler With(const App& app, void (*handler)(const App&, http::Context&)) {
  return [app, handler](http::Context& c) { handler(app, c); };
}

}  // namespace

// The public ping: the API's base path and the configured service name.
void PubServerPing(const App& app, http::Context& c) {
  nlohmann::ordered_json data;
  data["globalpath"] = "/api/v1";
  data["name"] = app.conf->name;
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

void RegisterPubRoutes(http::RouterGroup& v1, const App& app) {
  http::RouterGroup pub = v1.Group("/pub");
  pub.POST("/ping", With(app, PubServerPing));
}

void RegisterLandRoutes(http::RouterGroup& v1, const App& app) {
  http::RouterGroup land = v1.Group("/land");
  land.POST("/get", With(app, GetLandingPageInfoHandler));
  land.POST("/modify", auth::JWTAuthMiddleware(*app.tokens), With(app, ModifyLandingPageInfoHandler));
}

void RegisterPing(http::Router& router, const App& app) { router.POST("/ping", With(app, PubServerPing)); }

}  // namespace tw::landing
