#include "dictionary/routes.h"

#include "auth/middleware.h"
#include "dictionary/api.h"

namespace tw::dictionary {
namespace {

// A handler of this module bound to its services.
http::Handler With(const Services& s, void (*handler)(const Services&, http::Context&)) {
  return [s, handler](http::Context& c) { handler(s, c); };
}

}  // namespace

void RegisterUdwRoutes(http::RouterGroup& v1, const Services& s) {
  http::RouterGroup udw = v1.Group("/udw");
  udw.Use(auth::JWTAuthMiddleware(*s.tokens));
  udw.POST("/add", With(s, AddUDWHandler));
  udw.POST("/list", With(s, GetUDWsHandler));
  udw.POST("/edit", With(s, EditUDWHandler));
  udw.POST("/del", With(s, DeleteUDWHandler));
  udw.POST("/deludws", With(s, DeleteUDWsHandler));
  udw.POST("/check", With(s, CheckUDWNameExistHandler));
  udw.POST("/cut", With(s, CutUDWHandler));
}

void RegisterUdswRoutes(http::RouterGroup& v1, const Services& s) {
  http::RouterGroup udsw = v1.Group("/udsw");
  udsw.Use(auth::JWTAuthMiddleware(*s.tokens));
  udsw.POST("/add", With(s, AddUDSWHandler));
  udsw.POST("/list", With(s, GetUDSWsHandler));
  udsw.POST("/edit", With(s, EditUDSWHandler));
  udsw.POST("/del", With(s, DeleteUDSWHandler));
  udsw.POST("/deludsws", With(s, DeleteUDSWsHandler));
  udsw.POST("/check", With(s, CheckUDSWNameExistHandler));
}

}  // namespace tw::dictionary
