/*
 * Binds the word and stop word endpoints to their handlers. Each public function passes a static
 * table of paths and handlers to one template, which opens a sub-group, puts the token check on it
 * and registers a POST route per row.
 */
#include "dictionary/routes.h"

#include "auth/middleware.h"
#include "dictionary/api.h"

namespace tw::dictionary {
namespace {

struct Route {
  const char* path;
  void (*handler)(const Services&, http::Context&);
};

// A group behind the token check whose handlers are bound to the module's services, registered
// in the order given.
template <size_t N>
void RegisterGroup(http::RouterGroup& v1, const char* base, const Services& s, const Route (&routes)[N]) {
  http::RouterGroup group = v1.Group(base);
  // The token codec is dereferenced during registration, so s.tokens must already be set here.
  group.Use(auth::JWTAuthMiddleware(*s.tokens));
  for (const Route& r : routes) {
    // Captures s and the handler by value: the closure outlives this call, and the references
    // would not.
    group.POST(r.path, [s, handler = r.handler](http::Context& c) { handler(s, c); });
  }
}

}  // namespace

void RegisterUdwRoutes(http::RouterGroup& v1, const Services& s) {
  static constexpr Route kRoutes[] = {
      {"/add", AddUDWHandler},         {"/list", GetUDWsHandler},
      {"/edit", EditUDWHandler},       {"/del", DeleteUDWHandler},
      {"/deludws", DeleteUDWsHandler}, {"/check", CheckUDWNameExistHandler},
      {"/cut", CutUDWHandler},
  };
  RegisterGroup(v1, "/udw", s, kRoutes);
}

void RegisterUdswRoutes(http::RouterGroup& v1, const Services& s) {
  static constexpr Route kRoutes[] = {
      {"/add", AddUDSWHandler},          {"/list", GetUDSWsHandler},
      {"/edit", EditUDSWHandler},        {"/del", DeleteUDSWHandler},
      {"/deludsws", DeleteUDSWsHandler}, {"/check", CheckUDSWNameExistHandler},
  };
  RegisterGroup(v1, "/udsw", s, kRoutes);
}

}  // namespace tw::dictionary
