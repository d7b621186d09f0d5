#include "dictionary/routes.h"

#include "auth/middleware.h"
#include "dictionary/api.h"

namespace tw::dictionary {
namespace {

// A handler of this module bound to the start-up services.
http::Handler With(const App& app, void (*handler)(const App&, http::Context&)) {
  return [app, handler](http::Context& c) { handler(app, c); };
}

}  // namespace

void RegisterUdwRoutes(http::RouterGroup& v1, const App& app) {
  http::RouterGroup udw = v1.Group("/udw");
  udw.Use(auth::JWTAuthMiddleware(*app.tokens));
  udw.POST("/add", With(app, AddUDWHandler));
  udw.POST("/list", With(app, GetUDWsHandler));
  udw.POST("/edit", With(app, EditUDWHandler));
  udw.POST("/del", With(app, DeleteUDWHandler));
  udw.POST("/deludws", With(app, DeleteUDWsHandler));
  udw.POST("/check", With(app, CheckUDWNameExistHandler));
  udw.POST("/cut", With(app, CutUDWHandler));
}

void RegisterUdswRoutes(http::RouterGroup& v1, const App& app) {
  http::RouterGroup udsw = v1.Group("/udsw");
  udsw.Use(auth::JWTAuthMiddleware(*app.tokens));
  udsw.POST("/add", With(app, AddUDSWHandler));
  udsw.POST("/list", With(app, GetUDSWsHandler));
  udsw.POST("/edit", With(app, EditUDSWHandler));
  udsw.POST("/del", With(app, DeleteUDSWHandler));
  udsw.POST("/deludsws", With(app, DeleteUDSWsHandler));
  udsw.POST("/check", With(app, CheckUDSWNameExistHandler));
}

}  // namespace tw::dictionary
