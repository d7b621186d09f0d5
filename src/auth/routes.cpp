#include "auth/routes.h"

namespace tw::auth {

void RegisterAuthRoutes(http::RouterGroup&) {}
void RegisterUserRoutes(http::RouterGroup&) {}

}  // namespace tw::auth
