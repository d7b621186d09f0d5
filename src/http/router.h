// The router: exact (method, path) routes with handler chains, route groups with their own
// middleware, process-wide middleware, trailing-slash redirects and the no-route chain.
//
// Chains are fixed when a route is registered: the process-wide middleware of that moment,
// then the group's middleware, then the route's handlers. Requests that match no route run
// the process-wide middleware as it is when the request arrives, with the status preset to
// 404 (the front end's handlers, added last with AddFrontend, answer them).
//
// Body limits: every route has one, the most bytes its request body may have (the transport
// refuses a larger body with 413 before reading it into memory, limits.h). A route takes its
// group's limit, kDefaultBodyBytes (64 KiB) unless the group (or a group above it, before the
// sub-group was made) set another with SetBodyLimit; a route may name its own with a BodyLimit
// before its handlers:
//   http::RouterGroup kn = v1.Group("/kn", {auth});
//   kn.POST("/add", http::BodyLimit{http::kDocumentBodyBytes}, AddKNHandler);
//   kn.POST("/list", GetKNListHandler);                  // 64 KiB
// Give the large limit only to routes that carry documents. Requests that match no route are
// held to kDefaultBodyBytes.
//
// Large limits after the token: a route behind the token check marks its limit
// BodyGate::kAfterToken, and then only a request whose Authorization header passes the token
// check main hands in (SetTokenCheck, the same check as the route's auth middleware) gets it;
// any other request is held to kDefaultBodyBytes (or the route's own limit when smaller), so a
// stranger's large declared body gets 413 before it is read and a small one reaches the
// middleware, which answers as usual. Without a token check every request is held so.
//   kn.POST("/add", http::BodyLimit{http::kDocumentBodyBytes, http::BodyGate::kAfterToken}, AddKNHandler);
//
// Thread safety: build the router on one thread before serving; afterwards it is only read
// and ServeHTTP may run on any number of threads at once.
//
// Every answer carries the security headers of SetSecurityHeaders (middleware.h), redirects and
// the router's own 404 included; every Context it runs gets the router's trusted proxies, so
// Context::ClientIP believes forwarding headers from them alone.
//
// Typical set-up (main.cpp, after every service is built):
//   std::unique_ptr<http::Router> router;
//   http::RouterOptions options{conf.cors_origins, conf.trusted_proxies, field_lang};
//   if (Status s = http::NewRouter(conf.mode, options, &router); !s.ok()) ...
//   http::RouterGroup v1 = router->Group("/api/v1");
//   auth::RegisterAuthRoutes(v1, accounts);  knowledge::RegisterKnRoutes(v1, documents);  ...
//   landing::RegisterPing(*router, landing);
//   http::AddFrontend(*router);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/status.h"
#include "http/context.h"
#include "http/limits.h"
#include "http/net_util.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tw::http {

enum class RouterMode { kDebug, kRelease, kTest };

// Parses a run mode: "debug" (also ""), "release" or "test". Fails naming the value and the
// three accepted values.
Status ParseRouterMode(std::string_view mode, RouterMode* out);

class Router;

// Who a route's body limit is granted to (see above).
enum class BodyGate {
  kAnyone,      // every request
  kAfterToken,  // requests whose Authorization passes the token check; others get the default
};

// The body limit of one route, in bytes (see above).
struct BodyLimit {
  size_t bytes;
  BodyGate gate = BodyGate::kAnyone;
};

// Whether an Authorization header value carries a token the server accepts. Must be safe to
// call from any number of request threads at once.
using TokenCheck = std::function<bool(std::string_view authorization)>;

namespace detail {
template <class... H>
constexpr bool kNoBodyLimit = (!std::is_same_v<std::remove_cvref_t<H>, BodyLimit> && ...);
}  // namespace detail

// A path prefix with its own middleware. A cheap value: sub-groups copy the middleware list.
class RouterGroup {
 public:
  // Adds middleware for the routes registered on this group (and its later sub-groups) from
  // now on.
  RouterGroup& Use(Handler middleware);
  // A sub-group: prefix appended to this group's, middleware appended to this group's, body
  // limit this group's.
  RouterGroup Group(std::string_view relative_path, HandlersChain middleware = {}) const;
  // Sets the body limit of the routes registered on this group (and its later sub-groups) from
  // now on. REQUIRES: bytes > 0.
  RouterGroup& SetBodyLimit(size_t bytes);

  // Registers a route with this group's body limit, or with limit. REQUIRES: the full path
  // starts with "/" and is not registered yet for the method, limit.bytes > 0; a violation is a
  // programming error and throws std::logic_error.
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers);
  void Handle(std::string_view method, std::string_view relative_path, BodyLimit limit, HandlersChain handlers);
  template <class... H>
    requires detail::kNoBodyLimit<H...>
  void POST(std::string_view relative_path, H&&... handlers) {
    Handle("POST", relative_path, HandlersChain{Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
    requires detail::kNoBodyLimit<H...>
  void POST(std::string_view relative_path, BodyLimit limit, H&&... handlers) {
    Handle("POST", relative_path, limit, HandlersChain{Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void GET(std::string_view relative_path, H&&... handlers) {
    Handle("GET", relative_path, HandlersChain{Handler(std::forward<H>(handlers))...});
  }

  const std::string& base_path() const { return base_; }
  size_t body_limit() const { return body_limit_; }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string base, HandlersChain handlers, size_t body_limit)
      : router_(router), base_(std::move(base)), handlers_(std::move(handlers)), body_limit_(body_limit) {}
  Router* router_;
  std::string base_;
  HandlersChain handlers_;
  size_t body_limit_;
};

class Router {
 public:
  // trusted_proxies: the peers whose forwarding headers Context::ClientIP believes.
  explicit Router(RouterMode mode, AddressRanges trusted_proxies = {}, FieldLang field_lang = FieldLang::kZh);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouterMode mode() const { return mode_; }

  // Adds process-wide middleware: part of every route registered later and of the no-route
  // chain.
  void Use(Handler middleware);
  RouterGroup Group(std::string_view relative_path, HandlersChain middleware = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void Handle(std::string_view method, std::string_view path, BodyLimit limit, HandlersChain handlers);
  template <class... H>
    requires detail::kNoBodyLimit<H...>
  void POST(std::string_view path, H&&... handlers) {
    Handle("POST", path, HandlersChain{Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
    requires detail::kNoBodyLimit<H...>
  void POST(std::string_view path, BodyLimit limit, H&&... handlers) {
    Handle("POST", path, limit, HandlersChain{Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void GET(std::string_view path, H&&... handlers) {
    Handle("GET", path, HandlersChain{Handler(std::forward<H>(handlers))...});
  }

  // Ends registration: later routes or middleware are refused (AddFrontend calls it, since a
  // route registered after the front-end handlers would be answered by them).
  void Freeze() { frozen_ = true; }

  // True when a route is registered for exactly this method and path.
  bool HasRoute(std::string_view method, std::string_view path) const;
  // Sets the check behind BodyGate::kAfterToken. Call before serving.
  void SetTokenCheck(TokenCheck check) { token_check_ = std::move(check); }
  // The body limit of the route for method and path; for a path that differs from a route only
  // by its trailing slash (it is redirected there), that route's; else kDefaultBodyBytes.
  // This is the route's own limit, whatever its gate.
  size_t RequestBodyLimit(std::string_view method, std::string_view path) const;
  // The limit a request gets: the route's, held to kDefaultBodyBytes when the route's gate is
  // kAfterToken and authorization does not pass the token check (or none is set).
  size_t RequestBodyLimit(std::string_view method, std::string_view path, std::string_view authorization) const;

  // Runs one request and fills the transport's answer (the transport's only handler).
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;
  // The same with the body read by the transport apart from req.
  void ServeHTTP(const httplib::Request& req, std::string body, httplib::Response& res) const;
  // Runs one request on a Context the caller made (the chain only; for ServeHTTP and tests).
  void Dispatch(Context& c) const;

 private:
  friend class RouterGroup;
  struct Route {
    HandlersChain chain;
    BodyLimit body_limit;
  };
  void AddRoute(std::string method, std::string path, HandlersChain chain, BodyLimit body_limit);
  const Route* FindRoute(std::string_view method, std::string_view path) const;
  // The route of method and path, or of path with its trailing slash added or removed.
  const Route* FindBodyRoute(std::string_view method, std::string_view path) const;

  RouterMode mode_;
  AddressRanges trusted_proxies_;
  FieldLang field_lang_;
  RouterGroup root_;
  std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;
  bool frozen_ = false;
  TokenCheck token_check_;
};

// What the router is told about the clients it faces (main takes both from the configuration).
struct RouterOptions {
  // Origins whose pages may read answers across origins (CorsOrigins::Parse); empty: none.
  std::vector<std::string> cors_origins;
  // Peers whose X-Forwarded-For / X-Real-IP are believed (AddressRanges::Parse); empty: no one.
  std::vector<std::string> trusted_proxies;
  // The language of field-check messages in every answer (ParseFieldLang).
  FieldLang field_lang = FieldLang::kZh;
};

// Makes the router for a run mode with the process-wide middleware RequestLogger,
// PanicRecovery and Cors (for options.cors_origins). Fails on an unknown mode (see
// ParseRouterMode) or a bad entry of either list, naming the setting and the entry; *out is
// then left as it was.
Status NewRouter(std::string_view mode, const RouterOptions& options, std::unique_ptr<Router>* out);
// The same with no cross-origin readers and no trusted proxies.
Status NewRouter(std::string_view mode, std::unique_ptr<Router>* out);

}  // namespace tw::http
