#include "dictionary/routes.h"

namespace tw::dictionary {

void RegisterUdwRoutes(http::RouterGroup&) {}
void RegisterUdswRoutes(http::RouterGroup&) {}

}  // namespace tw::dictionary
