#include "landing/routes.h"

#include "auth/middleware.h"
#include "core/config.h"
#include "http/envelope.h"
#include "landing/handlers.h"

namespace tw::landing {

// The public ping: the API's base path and the configured service name.
void PubServerPing(http::Context& c) {
  nlohmann::ordered_json data;
  data["globalpath"] = "/api/v1";
  data["name"] = config::Conf().name;
  http::ResponseSuccess(c, http::StatusOK, std::move(data));
}

void RegisterPubRoutes(http::RouterGroup& v1) {
  http::RouterGroup pub = v1.Group("/pub");
  pub.POST("/ping", PubServerPing);
}

void RegisterLandRoutes(http::RouterGroup& v1) {
  http::RouterGroup land = v1.Group("/land");
  land.POST("/get", GetLandingPageInfoHandler);
  land.POST("/modify", auth::JWTAuthMiddleware, ModifyLandingPageInfoHandler);
}

void RegisterPing(http::Router& router) { router.POST("/ping", PubServerPing); }

}  // namespace tw::landing
