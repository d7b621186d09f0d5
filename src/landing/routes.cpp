#include "landing/routes.h"

#include "auth/middleware.h"
#include "http/envelope.h"
#include "landing/handlers.h"

namespace tw::landing {
namespace {

// A handler of this module bound to its services.
http::Handler With(const Services& s, void (*handler)(const Services&, http::Context&)) {
  return [s, handler](http::Context& c) { handler(s, c); };
}

}  // namespace

// The public ping: the API's base path and the configured service name.
void PubServerPing(const Services& s, http::Context& c) {
  nlohmann::ordered_json data;
  data["globalpath"] = "/api/v1";
  data["name"] = s.name;
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

void RegisterPubRoutes(http::RouterGroup& v1, const Services& s) {
  http::RouterGroup pub = v1.Group("/pub");
  pub.POST("/ping", With(s, PubServerPing));
}

void RegisterLandRoutes(http::RouterGroup& v1, const Services& s) {
  http::RouterGroup land = v1.Group("/land");
  land.POST("/get", With(s, GetLandingPageInfoHandler));
  land.POST("/modify", auth::JWTAuthMiddleware(*s.tokens), With(s, ModifyLandingPageInfoHandler));
}

void RegisterPing(http::Router& router, const Services& s) { router.POST("/ping", With(s, PubServerPing)); }

}  // namespace tw::landing
