/*
 * Matches requests by exact method and path and runs the handler chain that was put together when
 * the route was registered. RouterGroup joins prefixes and middleware and passes the result to
 * Router::AddRoute, which fills routes_; Dispatch looks the request up there, then tries the path
 * with its trailing slash toggled for a redirect, and otherwise runs the root group's middleware
 * with 404 preset. The body limits come from the same table. Registration takes no lock, so it has
 * to be finished before serving, and middleware has to be added before the routes that need it,
 * because each route holds a copy of its chain.
 */
#include "http/router.h"

#include <cstdio>
#include <stdexcept>

#include <httplib.h>

#include "http/middleware.h"
#include "http/net_util.h"
#include "http/transport.h"

namespace tw::http {
namespace {

// Joins a group prefix and a relative path; a trailing "/" of the relative path is kept.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined = CleanPath(std::string(base) + "/" + std::string(relative));
  // CleanPath drops the trailing slash, so it is put back: "/api" and "/kn/" give "/api/kn/". A
  // result of "/" already ends in one and gets no second.
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

// The X-Forwarded-Prefix header made safe to stand in front of a redirect path: cleaned,
// characters other than letters, digits, "/" and "-" removed, repeated "/" collapsed.
std::string SafePrefix(const std::string& header) {
  std::string prefix = CleanPath(header);
  // CleanPath turns an empty header into ".", which here means no prefix.
  if (prefix == ".") return "";
  std::string kept;
  for (char ch : prefix) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-') kept.push_back(ch);
  }
  std::string out;
  // Removing characters can bring two slashes together, so collapsing is a second pass: "/a/%/b"
  // is first reduced to "/a//b" and then to "/a/b".
  for (char ch : kept) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(ch);
  }
  return out;
}

// Serves only RedirectTrailingSlash, which uses 301 and 307; any code but 301 gets the text of
// 307.
std::string_view StatusText(int code) {
  return code == 301 ? "Moved Permanently" : "Temporary Redirect";
}

// Redirects to the same path with its trailing slash added or removed: 301 for GET, 307
// otherwise, so that the method and body are kept.
void RedirectTrailingSlash(Context& c) {
  std::string p = c.path();
  const std::string prefix = SafePrefix(c.Header("X-Forwarded-Prefix"));
  if (!prefix.empty()) p = prefix + "/" + p;
  std::string target = p + "/";
  if (p.size() > 1 && p.back() == '/') target = p.substr(0, p.size() - 1);
  // Made absolute against the request path when the prefix did not start with "/".
  if (target.empty() || target.front() != '/') {
    const std::string& old = c.path();
    target = old.substr(0, old.rfind('/') + 1) + target;
  }
  // Joining the prefix leaves a double slash, and CleanPath removes it together with the trailing
  // one, so the trailing slash is remembered and restored. "/kn" with prefix "/app" goes through
  // "/app//kn/" and "/app/kn" to "/app/kn/". Collapsing also matters at the front: a Location that
  // begins with "//" would name another host.
  const bool trailing = target.back() == '/';
  target = CleanPath(target);
  if (trailing && target.back() != '/') target.push_back('/');
  // Only the path is escaped; the query is added afterwards, because EscapePath would turn its "?"
  // into "%3F".
  std::string location = EscapePath(target);
  if (!c.raw_query().empty()) location += "?" + c.raw_query();

  const int code = c.method() == "GET" ? 301 : 307;
  c.SetHeader("Location", location);
  if (c.method() == "GET" || c.method() == "HEAD") {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  c.SetStatus(code);
  c.WriteHeaderNow();
  // HEAD gets the same headers without the body. The location is HTML-escaped for the attribute
  // because its query may hold "&" or quotes.
  if (c.method() == "GET") {
    c.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace

Status ParseRouterMode(std::string_view mode, RouterMode* out) {
  if (mode.empty() || mode == "debug") {
    *out = RouterMode::kDebug;
  } else if (mode == "release") {
    *out = RouterMode::kRelease;
  } else if (mode == "test") {
    *out = RouterMode::kTest;
  } else {
    return Status::Error("router mode unknown: " + std::string(mode) +
                         " (available modes: debug, release, test)");
  }
  return Status::OK();
}

RouterGroup& RouterGroup::Use(Handler middleware) {
  // Changes this group's list only. Routes and sub-groups made earlier hold their own copies and
  // do not see the addition.
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middleware) const {
  HandlersChain chain = handlers_;
  for (auto& h : middleware) chain.push_back(std::move(h));
  // The new group keeps a plain pointer to the router, so it may register routes only while the
  // router is alive.
  return RouterGroup(router_, JoinPaths(base_, relative_path), std::move(chain), body_limit_);
}

RouterGroup& RouterGroup::SetBodyLimit(size_t bytes) {
  if (bytes == 0) throw std::logic_error("body limit of 0 bytes for " + base_);
  body_limit_ = bytes;
  return *this;
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) {
  // The group's limit is read at this moment, so a later SetBodyLimit leaves this route alone. A
  // group limit carries no gate; a route that wants one has to pass its own BodyLimit.
  Handle(method, relative_path, BodyLimit{body_limit_, BodyGate::kAnyone}, std::move(handlers));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, BodyLimit limit,
                         HandlersChain handlers) {
  // The group's handlers are copied, as later routes need them too; the route's own are moved
  // behind them and so run last.
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->AddRoute(std::string(method), JoinPaths(base_, relative_path), std::move(chain), limit);
}

Router::Router(RouterMode mode, AddressRanges trusted_proxies, FieldLang field_lang)
    : mode_(mode),
      trusted_proxies_(std::move(trusted_proxies)),
      field_lang_(field_lang),
      root_(this, "/", {}, kDefaultBodyBytes) {}

void Router::Use(Handler middleware) {
  // Later middleware would land behind the front end's handlers in the no-route chain, so it is
  // refused.
  if (frozen_) throw std::logic_error("middleware added after the front end");
  root_.Use(std::move(middleware));
}

RouterGroup Router::Group(std::string_view relative_path, HandlersChain middleware) {
  return root_.Group(relative_path, std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  root_.Handle(method, path, std::move(handlers));
}

void Router::Handle(std::string_view method, std::string_view path, BodyLimit limit, HandlersChain handlers) {
  root_.Handle(method, path, limit, std::move(handlers));
}

void Router::AddRoute(std::string method, std::string path, HandlersChain chain, BodyLimit body_limit) {
  // All checks come before the table is given the route, so a refused registration does not
  // replace or alter an existing one. The exceptions are meant to surface at start-up, while the
  // router is being built.
  if (frozen_) throw std::logic_error("route registered after the front end: " + method + " " + path);
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("route path must begin with '/': " + path);
  }
  if (method.empty()) throw std::logic_error("route method must not be empty: " + path);
  if (chain.empty()) throw std::logic_error("route without handlers: " + path);
  if (body_limit.bytes == 0) throw std::logic_error("route with a body limit of 0 bytes: " + path);
  auto& by_path = routes_[method];
  if (by_path.contains(path)) {
    throw std::logic_error("handlers are already registered for " + method + " " + path);
  }
  if (mode_ == RouterMode::kDebug) {
    std::printf("[router] %-6s %-25s --> %zu handlers\n", method.c_str(), path.c_str(), chain.size());
    std::fflush(stdout);
  }
  // path and chain are moved only here, since the messages and the debug line above still read
  // them.
  by_path.emplace(std::move(path), Route{std::move(chain), body_limit});
}

const Router::Route* Router::FindRoute(std::string_view method, std::string_view path) const {
  // The maps use std::less<>, so a string_view is looked up without building a string. The
  // returned pointer stays good while serving because map nodes do not move and routes are no
  // longer added.
  auto m = routes_.find(method);
  if (m == routes_.end()) return nullptr;
  auto r = m->second.find(path);
  return r == m->second.end() ? nullptr : &r->second;
}

bool Router::HasRoute(std::string_view method, std::string_view path) const {
  return FindRoute(method, path) != nullptr;
}

const Router::Route* Router::FindBodyRoute(std::string_view method, std::string_view path) const {
  // Follows the same steps as Dispatch, exact path first and then the toggled slash, so a request
  // about to be redirected is measured by the limit of the route it is sent to. Change the two
  // together.
  if (const Route* r = FindRoute(method, path)) return r;
  if (method != "CONNECT" && path != "/" && !path.empty()) {
    const bool has_slash = path.size() > 1 && path.back() == '/';
    const std::string other = has_slash ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    return FindRoute(method, other);
  }
  return nullptr;
}

size_t Router::RequestBodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = FindBodyRoute(method, path);
  return r != nullptr ? r->body_limit.bytes : kDefaultBodyBytes;
}

size_t Router::RequestBodyLimit(std::string_view method, std::string_view path,
                                std::string_view authorization) const {
  const Route* r = FindBodyRoute(method, path);
  if (r == nullptr) return kDefaultBodyBytes;
  const BodyLimit& limit = r->body_limit;
  // The gate matters only for limits above the default; a gated route of 1024 bytes keeps 1024
  // with or without a token. token_check_ is tested before the call because calling an empty
  // std::function throws, and a missing Authorization header is refused without asking it.
  if (limit.gate == BodyGate::kAfterToken && limit.bytes > kDefaultBodyBytes &&
      !(token_check_ && !authorization.empty() && token_check_(authorization))) {
    return kDefaultBodyBytes;
  }
  return limit.bytes;
}

void Router::Dispatch(Context& c) const {
  // The proxies, field language and security headers are set before any branch, so redirects and
  // the 404 get them as well as matched routes. The proxies are passed by address, so the router
  // has to outlive the requests it serves.
  c.SetTrustedProxies(&trusted_proxies_);
  c.SetFieldLang(field_lang_);
  SetSecurityHeaders(c);
  const std::string& method = c.method();
  const std::string& path = c.path();
  if (const Route* r = FindRoute(method, path)) {
    c.Run(&r->chain);
    return;
  }
  // "/" has no form without its slash, and CONNECT is not redirected. For other requests the
  // redirect is sent only if the toggled path is registered for the same method, so "/kn/" leads
  // to "/kn" only where "/kn" exists.
  if (method != "CONNECT" && path != "/" && !path.empty()) {
    const bool has_slash = path.size() > 1 && path.back() == '/';
    const std::string other = has_slash ? path.substr(0, path.size() - 1) : path + "/";
    if (HasRoute(method, other)) {
      // Answered without Run, so the process-wide middleware does not see this request.
      RedirectTrailingSlash(c);
      return;
    }
  }
  // No route: the process-wide middleware with 404 preset; a plain 404 when nothing answered.
  c.SetStatus(404);
  // This is the root group's live list, not a copy, which is how handlers added after the last
  // route still take part.
  c.Run(&root_.handlers_);
  if (c.written()) return;
  // Nothing was written and the preset status still stands, so no handler took the request. Any
  // other status was chosen by a handler that wrote no body, and is sent as it is below.
  if (c.status() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Write("404 page not found");
    return;
  }
  c.WriteHeaderNow();
}

void Router::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  // The context is shared-owned and handed over to WriteAnswer, so it can live on after this call
  // returns.
  auto ctx = std::make_shared<Context>(req);
  Dispatch(*ctx);
  WriteAnswer(std::move(ctx), res);
}

void Router::ServeHTTP(const httplib::Request& req, std::string body, httplib::Response& res) const {
  auto ctx = std::make_shared<Context>(req);
  // The body has to be in place before Dispatch, which runs the handlers that read it.
  ctx->SetRequestBody(std::move(body));
  Dispatch(*ctx);
  WriteAnswer(std::move(ctx), res);
}

Status NewRouter(std::string_view mode, const RouterOptions& options, std::unique_ptr<Router>* out) {
  // The mode and both lists are checked before a router is made, and *out is assigned last, so
  // each failure returns with *out untouched.
  RouterMode m;
  if (Status s = ParseRouterMode(mode, &m); !s.ok()) return s;
  auto origins = std::make_shared<CorsOrigins>();
  if (Status s = CorsOrigins::Parse(options.cors_origins, origins.get()); !s.ok()) return s;
  AddressRanges trusted;
  if (Status s = AddressRanges::Parse(options.trusted_proxies, &trusted); !s.ok()) return s;
  auto router = std::make_unique<Router>(m, std::move(trusted), options.field_lang);
  // The order is the nesting. The logger is outermost, so its entry shows the status 500 that
  // PanicRecovery sets after a fault; Cors runs inside the recovery. All three are added before
  // the caller can register a route, which puts them at the head of every chain.
  router->Use(RequestLogger);
  router->Use(PanicRecovery);
  // Shared by every route's copy of the chain.
  router->Use([origins = std::shared_ptr<const CorsOrigins>(std::move(origins))](Context& c) { Cors(*origins, c); });
  *out = std::move(router);
  return Status::OK();
}

Status NewRouter(std::string_view mode, std::unique_ptr<Router>* out) { return NewRouter(mode, RouterOptions{}, out); }

}  // namespace tw::http
