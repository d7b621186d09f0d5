#include "landing/routes.h"

#include "core/config.h"
#include "http/envelope.h"

namespace tw::landing {
namespace {

// The public ping: the API's base path and the configured service name.
void PubServerPing(http::Context& c) {
  nlohmann::ordered_json data;
  data["globalpath"] = "/api/v1";
  data["name"] = config::Conf().name;
  http::ResponseSuccess(c, http::StatusOK, std::move(data));
}

}  // namespace

void RegisterPubRoutes(http::RouterGroup& v1) {
  http::RouterGroup pub = v1.Group("/pub");
  pub.POST("/ping", PubServerPing);
}

void RegisterLandRoutes(http::RouterGroup&) {}

void RegisterPing(http::Router& router) { router.POST("/ping", PubServerPing); }

}  // namespace tw::landing
