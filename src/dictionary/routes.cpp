#include "dictionary/routes.h"

#include "auth/middleware.h"
#include "dictionary/api.h"

namespace tw::dictionary {

void RegisterUdwRoutes(http::RouterGroup& v1) {
  http::RouterGroup udw = v1.Group("/udw");
  udw.Use(auth::JWTAuthMiddleware);
  udw.POST("/add", AddUDWHandler);
  udw.POST("/list", GetUDWsHandler);
  udw.POST("/edit", EditUDWHandler);
  udw.POST("/del", DeleteUDWHandler);
  udw.POST("/deludws", DeleteUDWsHandler);
  udw.POST("/check", CheckUDWNameExistHandler);
  udw.POST("/cut", CutUDWHandler);
}

void RegisterUdswRoutes(http::RouterGroup& v1) {
  http::RouterGroup udsw = v1.Group("/udsw");
  udsw.Use(auth::JWTAuthMiddleware);
  udsw.POST("/add", AddUDSWHandler);
  udsw.POST("/list", GetUDSWsHandler);
  udsw.POST("/edit", EditUDSWHandler);
  udsw.POST("/del", DeleteUDSWHandler);
  udsw.POST("/deludsws", DeleteUDSWsHandler);
  udsw.POST("/check", CheckUDSWNameExistHandler);
}

}  // namespace tw::dictionary
