// The router over a live server: exact matching, trailing-slash redirects, chains and abort,
// CORS for listed origins, security headers, panic recovery, the request log and streamed answers.
#include "http/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/envelope.h"
#include "http/file_tree.h"
#include "http/frontend.h"
#include "http/middleware.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::LiveServer;
using testing::LogCapture;
using testing::TestRouter;

// Has to stand before kFiles, which is built from it: globals of one source file are initialised
// in order of definition.
const std::string kIndex = "<!doctype html><title>front</title>";
const EmbeddedFile kFiles[] = {{"index.html", kIndex}, {"static/js/app.js", "console.log(1)"}};
// Built on the first call, when kFiles is already in place, and then shared by the tests of this
// file.
const FileTree& Tree() {
  static const FileTree tree{std::span<const EmbeddedFile>(kFiles)};
  return tree;
}

void Text(Context& c, const std::string& text) { c.Data(200, "text/plain", text); }

// Stands in for the authentication middleware: answers 1101 and aborts.
void DenyAll(Context& c) {
  // The code 1101 travels in the JSON body; the HTTP status stays 200, as the table of the
  // security headers test shows.
  ResponseError(c, CodeNeedLogin);
  c.Abort();
}

// Vary is left out on purpose of the lists below: it is also sent to refused origins, so the tests
// check it on its own.
const char* const kCorsNames[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                  "Access-Control-Allow-Headers", "Access-Control-Expose-Headers",
                                  "Access-Control-Max-Age", "Access-Control-Allow-Credentials"};

// The route table shape of the real server, with stand-in handlers.
std::shared_ptr<Router> MakeRouter(const RouterOptions& options = {}) {
  // A bad option makes NewRouter fail and leaves this pointer null, so callers must pass valid
  // options; the refusals have their own test.
  std::unique_ptr<Router> made;
  EXPECT_TRUE(NewRouter("test", options, &made).ok());
  std::shared_ptr<Router> r(std::move(made));
  RouterGroup v1 = r->Group("/api/v1");
  RouterGroup kn = v1.Group("/kn");
  // Comes before the route is added, so "/list" gets DenyAll in its chain and its own handler is
  // not reached.
  kn.Use(DenyAll);
  kn.POST("/list", [](Context& c) { Text(c, "list"); });
  RouterGroup user = v1.Group("/user");
  user.POST("/userInfo", [](Context& c) { Text(c, "userInfo"); });
  v1.POST("/chat/qa", [](Context& c) { Text(c, "qa"); });
  // Registered with the slash, to test the redirect that adds one; the other routes test the one
  // that removes it.
  v1.POST("/dir/", [](Context& c) { Text(c, "dir"); });
  v1.GET("/get", [](Context& c) { Text(c, "get"); });
  v1.POST("/boom", [](Context&) { throw std::runtime_error("handler exploded"); });
  // Not derived from std::exception, so recovery has no message to read from it.
  v1.POST("/boom-int", [](Context&) { throw 42; });
  // Writes nothing at all: the client gets 200, and the request log shows the size -1 rather than
  // 0.
  v1.POST("/silent", [](Context&) {});
  v1.POST("/stream", [](Context& c) {
    c.Stream("text/event-stream", [](StreamWriter& w) { w.Write("data:1\n\n"); });
  });
  v1.POST("/errors", [](Context& c) {
    // Errors added to the context go to the request log only, not into the answer, whose five
    // bytes show up there as the size.
    c.AddError("first");
    c.AddError("second");
    Text(c, "12345");
  });
  r->POST("/ping", [](Context& c) { Text(c, "pong"); });
  // Has to come last, because adding a route after the front end throws std::logic_error.
  AddFrontend(*r, Tree());
  return r;
}

// An empty mode means debug, other names must match exactly in letter case, and the message for a
// bad one lists the choices. Mistakes in the route table are reported by exceptions instead: a
// path added twice, one without a leading slash, and a route added after the front end.
TEST(RouterTest, ModesAreChecked) {
  std::unique_ptr<Router> r;
  EXPECT_TRUE(NewRouter("", &r).ok());
  EXPECT_EQ(r->mode(), RouterMode::kDebug);
  for (const char* m : {"debug", "release", "test"}) EXPECT_TRUE(NewRouter(m, &r).ok()) << m;
  Status bad = NewRouter("Release", &r);
  ASSERT_FALSE(bad.ok());
  for (const char* word : {"Release", "debug", "release", "test"}) {
    EXPECT_NE(bad.message().find(word), std::string::npos) << bad.message();
  }
  auto router = TestRouter();
  router->POST("/x", [](Context&) {});
  EXPECT_THROW(router->POST("/x", [](Context&) {}), std::logic_error);
  EXPECT_THROW(router->POST("x", [](Context&) {}), std::logic_error);
  AddFrontend(*router, Tree());
  EXPECT_THROW(router->POST("/late", [](Context&) {}), std::logic_error);
}

// RequestBodyLimit finds the limit from method and path alone, so it can be asked without running
// a handler. The limit of a route beats that of its group, and a request that matches no route
// gets the default.
TEST(RouterTest, BodyLimitsFollowGroupsAndRoutes) {
  auto r = TestRouter();
  RouterGroup v1 = r->Group("/api/v1");
  v1.POST("/auth/login", [](Context&) {});
  RouterGroup kn = v1.Group("/kn", {DenyAll});
  kn.POST("/add", BodyLimit{kDocumentBodyBytes}, [](Context&) {});
  kn.POST("/list", [](Context&) {});
  RouterGroup big = v1.Group("/import");
  // Set before "/inner" and the routes are made, which take the limit over from the group. The
  // parent v1 is not touched, so "/later" keeps the default.
  big.SetBodyLimit(1 << 20);
  RouterGroup inner = big.Group("/inner");  // made after: takes the group's limit
  big.POST("/run", [](Context&) {});
  big.POST("/small", BodyLimit{100}, [](Context&) {});
  inner.POST("/run", [](Context&) {});
  v1.POST("/later", [](Context&) {});  // the parent group kept its own limit
  r->POST("/ping", [](Context&) {});
  // The limit must also hold for "/upload", which differs only by the slash and is redirected
  // here.
  r->POST("/upload/", BodyLimit{4096}, [](Context&) {});

  struct Case {
    std::string method;
    std::string path;
    size_t limit;
  };
  const Case cases[] = {
      {"POST", "/api/v1/auth/login", kDefaultBodyBytes},
      {"POST", "/api/v1/kn/add", kDocumentBodyBytes},
      {"POST", "/api/v1/kn/list", kDefaultBodyBytes},
      {"POST", "/api/v1/import/run", 1 << 20},
      {"POST", "/api/v1/import/small", 100},
      {"POST", "/api/v1/import/inner/run", 1 << 20},
      {"POST", "/api/v1/later", kDefaultBodyBytes},
      {"POST", "/ping", kDefaultBodyBytes},
      {"POST", "/upload", 4096},            // redirected to "/upload/": that route's limit
      {"POST", "/api/v1/kn/add/", kDocumentBodyBytes},
      {"GET", "/api/v1/kn/add", kDefaultBodyBytes},  // other method: no route
      {"POST", "/nowhere", kDefaultBodyBytes},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(r->RequestBodyLimit(tc.method, tc.path), tc.limit) << tc.method << " " << tc.path;
  }
  EXPECT_EQ(kDefaultBodyBytes, size_t{64} * 1024);
  // A limit of zero is refused both for a route and for a group.
  EXPECT_THROW(v1.POST("/zero", BodyLimit{0}, [](Context&) {}), std::logic_error);
  EXPECT_THROW(v1.SetBodyLimit(0), std::logic_error);
}

// A large limit behind kAfterToken is granted only if the Authorization value passes the token
// check; otherwise the default applies. The same table is run twice, first without a check
// installed and then with one.
TEST(RouterTest, LargeLimitsBehindTheTokenNeedAValidToken) {
  auto r = TestRouter();
  RouterGroup kn = r->Group("/api/v1/kn", {DenyAll});
  kn.POST("/add", BodyLimit{kDocumentBodyBytes, BodyGate::kAfterToken}, [](Context&) {});
  // Below the default there is nothing to hold back, so the gate changes nothing and the limit is
  // 100 with or without a token.
  kn.POST("/tiny", BodyLimit{100, BodyGate::kAfterToken}, [](Context&) {});
  r->POST("/open", BodyLimit{kDocumentBodyBytes}, [](Context&) {});
  struct Case {
    std::string path;
    std::string authorization;
    size_t limit;
  };
  const Case cases[] = {
      {"/api/v1/kn/add", "Bearer good", kDocumentBodyBytes},
      {"/api/v1/kn/add/", "Bearer good", kDocumentBodyBytes},  // redirected: the same gate
      {"/api/v1/kn/add", "", kDefaultBodyBytes},
      {"/api/v1/kn/add", "Bearer bad", kDefaultBodyBytes},
      {"/api/v1/kn/add/", "Bearer bad", kDefaultBodyBytes},
      {"/api/v1/kn/tiny", "", 100},  // a limit below the default stays as it is
      {"/open", "", kDocumentBodyBytes},
      {"/nowhere", "Bearer good", kDefaultBodyBytes},
  };
  // Without a check, nobody gets a gated large limit.
  for (const Case& tc : cases) {
    // The table holds the limits with a check installed. Without one only the gated large route
    // differs and falls to the default even for "Bearer good"; the tiny and the open route keep
    // theirs.
    const size_t without = tc.path.starts_with("/api/v1/kn/add") ? kDefaultBodyBytes : tc.limit;
    EXPECT_EQ(r->RequestBodyLimit("POST", tc.path, tc.authorization), without) << tc.path << " " << tc.authorization;
  }
  std::atomic<int> checks{0};
  // The lambda refers to the local counter, which therefore has to live as long as the router is
  // asked.
  r->SetTokenCheck([&](std::string_view authorization) {
    ++checks;
    return authorization == "Bearer good";
  });
  for (const Case& tc : cases) {
    EXPECT_EQ(r->RequestBodyLimit("POST", tc.path, tc.authorization), tc.limit) << tc.path << " " << tc.authorization;
  }
  // The route's own limit, whatever its gate; open routes and small limits cost no check.
  EXPECT_EQ(r->RequestBodyLimit("POST", "/api/v1/kn/add"), kDocumentBodyBytes);
  // Five cases ask for the gated large route, but the one with an empty Authorization is turned
  // down without a call. That leaves four; the tiny, open and unknown paths and the call without a
  // token add none.
  EXPECT_EQ(checks, 4);
}

// A request that matches no route by method and exact path goes to the front end. There a known
// file is served as it is, and an unknown path gives the entry page with status 200, whatever the
// method, so that client-side routes work.
TEST(RouterTest, MatchesExactlyAndFallsBackToFrontEnd) {
  LogCapture logs;
  LiveServer srv(MakeRouter());
  auto cli = srv.Client();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/v1/user/userInfo", 200, "userInfo"},
      {"POST", "/api/v1/chat/qa", 200, "qa"},
      {"POST", "/ping", 200, "pong"},
      {"POST", "/api/v1/user/userinfo", 200, kIndex},  // letter case counts
      {"GET", "/api/v1/chat/qa", 200, kIndex},         // wrong method: the front end
      {"PUT", "/api/v1/chat/qa", 200, kIndex},
      {"DELETE", "/nowhere", 200, kIndex},
      {"GET", "/some/client/route", 200, kIndex},
      {"GET", "/static/js/app.js", 200, "console.log(1)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    // The entry page is HTML even where the path has no extension to tell its type by.
    if (tc.body == kIndex) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// When only the last slash differs from a route, the router answers with a redirect and keeps the
// query. GET gets 301; POST gets 307, which obliges the client to repeat the method and the body.
TEST(RouterTest, TrailingSlashRedirects) {
  LiveServer srv(MakeRouter());
  auto cli = srv.Client();
  struct Case {
    const char* method;
    const char* target;
    const char* prefix;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"POST", "/api/v1/chat/qa/", nullptr, 307, "/api/v1/chat/qa"},
      {"POST", "/api/v1/chat/qa/?a=1&b=2", nullptr, 307, "/api/v1/chat/qa?a=1&b=2"},
      {"POST", "/api/v1/dir", nullptr, 307, "/api/v1/dir/"},
      {"GET", "/api/v1/get/", nullptr, 301, "/api/v1/get"},
      {"POST", "/api/v1/chat/qa/", "/proxy/base", 307, "/proxy/base/api/v1/chat/qa"},
      {"POST", "/api/v1/chat/qa/", "//evil.com/x", 307, "/evilcom/x/api/v1/chat/qa"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.target;
    // The prefix goes in front of the Location for servers behind a proxy path. It is cleaned
    // first: "//evil.com/x" becomes "/evilcom/x", since a Location that starts with two slashes
    // would name another host.
    if (tc.prefix != nullptr) req.headers.emplace("X-Forwarded-Prefix", tc.prefix);
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->get_header_value("Location"), tc.location);
  }
}

// Covers the order in which a chain runs, what an abort skips, and the typed values handlers pass
// to each other.
TEST(RouterTest, ChainsAbortAndCarryValues) {
  auto r = TestRouter();
  std::vector<std::string> order;
  // Next runs the rest of the chain and then returns, so the second entry is made after the inner
  // handlers are done.
  RouterGroup g = r->Group("/g", {[&](Context& c) {
                                    order.push_back("outer-before");
                                    c.Next();
                                    order.push_back("outer-after");
                                  }});
  // The abort keeps the following handler from running but does not unwind the chain:
  // "outer-after" is still recorded, and the status is 403 with an empty body.
  g.POST("/stop", [&](Context& c) {
    order.push_back("stopper");
    c.Set("userid", int32_t{7});
    c.AbortWithStatus(403);
  }, [&](Context&) { order.push_back("never"); });
  g.POST("/values", [](Context& c) {
    c.Set("userid", int32_t{7});
    c.Set("usercode", std::string("admin"));
    c.Next();
  }, [](Context& c) {
    // Get needs the exact type that was stored: 7 saved as int32_t is not found as int64_t. A key
    // that was not set gives an empty optional, here "tokenid".
    const bool typed = c.Get<int32_t>("userid") == 7 && !c.Get<int64_t>("userid").has_value() &&
                       c.Get<std::string>("usercode") == "admin" && !c.Get<std::string>("tokenid");
    c.Data(200, "text/plain", typed ? "typed" : "untyped");
  });
  LiveServer srv(r);
  auto cli = srv.Client();
  auto res = cli.Post("/g/stop");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(order, (std::vector<std::string>{"outer-before", "stopper", "outer-after"}));
  res = cli.Post("/g/values");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "typed");
}

// The CORS headers go only to origins on the list. A refused origin gets no error, merely an
// answer without these headers, and it is the browser that then withholds it from the page.
TEST(RouterTest, CorsAnswersListedOriginsOnly) {
  LiveServer srv(MakeRouter({.cors_origins = {"http://front.example", "https://[::1]:8443"}}));
  auto cli = srv.Client();
  // Preflight of a protected route from a listed origin: 200, empty body, no token check.
  auto res = cli.Options("/api/v1/kn/list", {{"Origin", "http://front.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Had the preflight reached DenyAll, the body would hold its error. Browsers send a preflight
  // without a token, so it has to be answered ahead of authentication.
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://front.example");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Authorization, Accept, X-Requested-With");
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"),
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
  // In seconds: 172800 is two days of 86400.
  EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "172800");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
  // Tells caches that the answer depends on the Origin header, so a copy made for one origin is
  // not handed to another.
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");

  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://front.example", true},
      {"HTTP://Front.EXAMPLE", true},        // scheme and host in any case; echoed as sent
      {"http://front.example:80", true},     // the default port is no port
      {"https://[::1]:8443", true},
      {"https://[0:0::1]:8443", false},      // compared as text, not as an address
      {"https://front.example", false},      // another scheme
      {"http://front.example:8080", false},  // another port
      {"http://front.example.evil.org", false},
      {"http://evil.org", false},
      {"http://front.example/", false},
      {"http://front.example@evil.org", false},
      {"null", false},
      {"*", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.origin);
    // Both the preflight and the real request must carry the headers, or the browser blocks the
    // call.
    for (const char* method : {"OPTIONS", "POST"}) {
      httplib::Request req;
      req.method = method;
      req.path = "/api/v1/kn/list";
      req.headers.emplace("Origin", tc.origin);
      res = cli.send(req);
      ASSERT_TRUE(res);
      if (std::string(method) == "OPTIONS") {
        EXPECT_EQ(res->status, 200);  // refused by the browser for want of the headers
        EXPECT_EQ(res->body, "");
      } else {
        // The stand-in auth middleware still runs and answers.
        EXPECT_NE(res->body.find("\"code\":1101"), std::string::npos);
      }
      // Needed for refused origins as well, because the same address gives other headers to a
      // listed one.
      EXPECT_EQ(res->get_header_value("Vary"), "Origin");
      if (tc.allowed) {
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), tc.origin);
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
      } else {
        // Not one of the headers may appear, as a partial set would show that the origin was taken
        // for a listed one.
        for (const char* name : kCorsNames) EXPECT_FALSE(res->has_header(name)) << method << " " << name;
      }
    }
  }

  // Without Origin: none of the headers.
  for (const char* target : {"/api/v1/chat/qa", "/"}) {
    res = cli.Post(target);
    ASSERT_TRUE(res);
    for (const char* name : kCorsNames) EXPECT_FALSE(res->has_header(name)) << target << " " << name;
  }
}

// With an empty list CORS is off. The preflight is still answered with 200 instead of falling
// through to the front end, but without headers, and Vary is absent.
TEST(RouterTest, CorsWithNoOriginsListedAnswersNoOne) {
  LiveServer srv(MakeRouter());
  auto cli = srv.Client();
  for (const char* method : {"OPTIONS", "POST"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/v1/chat/qa";
    req.headers.emplace("Origin", "http://front.example");
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (const char* name : kCorsNames) EXPECT_FALSE(res->has_header(name)) << method << " " << name;
    EXPECT_FALSE(res->has_header("Vary")) << method;  // nothing depends on Origin
  }
}

// Origins and proxies are checked when the router is made, so a mistake stops the start instead of
// silently changing who is let in. One bad entry is enough, even after a good one, and the message
// quotes it. The numbers sit just outside their range: ports 0 and 65536, and prefixes of 33 bits
// for IPv4 and 129 for IPv6.
TEST(RouterTest, BadSettingsStopTheRouter) {
  struct Case {
    RouterOptions options;
    const char* names;  // the setting and the entry named in the message
  };
  const Case cases[] = {
      {{.cors_origins = {"*"}}, "cors_origins: \"*\""},
      {{.cors_origins = {"https://ok.example", "null"}}, "\"null\""},
      {{.cors_origins = {"https://portal.example.org/"}}, "\"https://portal.example.org/\""},
      {{.cors_origins = {"portal.example.org"}}, "portal.example.org"},
      {{.cors_origins = {"ftp://portal.example.org"}}, "ftp://"},
      {{.cors_origins = {"https://portal.example.org:0"}}, ":0"},
      {{.cors_origins = {"https://portal.example.org:65536"}}, ":65536"},
      {{.cors_origins = {"https://user@portal.example.org"}}, "user@"},
      {{.cors_origins = {"https://[::zz]"}}, "[::zz]"},
      {{.cors_origins = {""}}, "cors_origins: \"\""},
      {{.trusted_proxies = {"10.0.0.0/33"}}, "trusted_proxies: \"10.0.0.0/33\""},
      {{.trusted_proxies = {"::1", "localhost"}}, "\"localhost\""},
      {{.trusted_proxies = {"fd00::/129"}}, "fd00::/129"},
      {{.trusted_proxies = {"10.0.0.0/-1"}}, "10.0.0.0/-1"},
      {{.trusted_proxies = {"10.0.0.0/"}}, "10.0.0.0/"},
      {{.trusted_proxies = {"10.0.0.0/8/8"}}, "10.0.0.0/8/8"},
      {{.trusted_proxies = {""}}, "trusted_proxies: \"\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.names);
    std::unique_ptr<Router> r;
    Status s = NewRouter("test", tc.options, &r);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(tc.names), std::string::npos) << s.message();
    // No half-built router is handed out on failure.
    EXPECT_EQ(r, nullptr);
  }
  std::unique_ptr<Router> r;
  // The forms that are accepted: ports, IPv6 hosts in brackets, blanks around a proxy address, and
  // IPv4 ranges written as IPv6. In the last, the mapped form takes up 96 bits, so /112 fixes 16
  // bits of the IPv4 address.
  Status s = NewRouter("test",
                       {.cors_origins = {"https://portal.example.org", "http://10.0.0.5:3000", "http://[fe80::1]"},
                        .trusted_proxies = {"127.0.0.0/8", "::1", " 10.1.2.3 ", "fd00::/8", "::ffff:192.168.0.0/112"}},
                       &r);
  EXPECT_TRUE(s.ok()) << s.message();
}

// The headers must be on each kind of answer, including those that no handler writes: faults,
// redirects, files and a missing folder. The table has one row for each way an answer can come
// about.
TEST(RouterTest, SecurityHeadersOnEveryAnswer) {
  LogCapture logs;  // the panic's report stays out of the console
  LiveServer srv(MakeRouter({.cors_origins = {"http://front.example"}}));
  auto cli = srv.Client();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/v1/user/userInfo", 200},  // a handler's answer
      {"POST", "/api/v1/kn/list", 200},        // refused by middleware
      {"POST", "/api/v1/boom", 500},           // a fault
      {"POST", "/api/v1/stream", 200},         // a stream
      {"OPTIONS", "/api/v1/kn/list", 200},     // a preflight
      {"GET", "/", 200},                       // the entry page
      {"GET", "/some/client/route", 200},
      {"GET", "/static/js/app.js", 200},       // a file
      {"GET", "/static/js/", 404},             // a folder
      {"GET", "/index.html", 301},             // the file server's redirect
      {"POST", "/api/v1/chat/qa/", 307},       // the router's redirect
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.target;
    // Sent with every request, so the same run shows which answers also carry the CORS headers.
    req.headers.emplace("Origin", "http://front.example");
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    const std::string csp = res->get_header_value("Content-Security-Policy");
    // The semicolon after script-src 'self' is part of the check: it proves that no further source
    // follows in that directive.
    for (const char* directive : {"default-src 'self'", "script-src 'self';", "frame-ancestors 'none'", "object-src 'none'"}) {
      EXPECT_NE(csp.find(directive), std::string::npos) << csp;
    }
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    // Exactly one, because browsers enforce each policy they receive, and a second one would
    // tighten the first unnoticed.
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
    // The router's own 307 is the one answer in the table without CORS headers; the 301 of the
    // file server has them.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), tc.status == 307 ? "" : "http://front.example");
  }
}

// An exception from a handler ends in status 500 and a log entry, and the server goes on to answer
// "/ping". The client gets an empty body, so the text of the exception stays in the log.
TEST(RouterTest, PanicBecomes500AndServerKeepsServing) {
  LogCapture logs;
  LiveServer srv(MakeRouter());
  auto cli = srv.Client();
  httplib::Headers headers = {{"Authorization", "Bearer secret-token"}, {"Origin", "http://o"}};
  auto res = cli.Post("/api/v1/boom", headers, "{\"a\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  res = cli.Post("/api/v1/boom-int");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);

  auto faults = logs.WithMessage("[Recovery from panic]");
  // Both faults are logged in the order of the requests; the thrown int gives the fixed text
  // "unknown exception".
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0]["L"], "ERROR");
  EXPECT_EQ(faults[0]["error"], "handler exploded");
  EXPECT_EQ(faults[1]["error"], "unknown exception");
  const std::string request = faults[0]["request"];
  // With start position 0, rfind returns 0 only if the text begins with this line.
  EXPECT_EQ(request.rfind("POST /api/v1/boom HTTP/1.1", 0), 0u) << request;
  // The logged request keeps the header name but masks its value, so the log does not hold tokens.
  EXPECT_NE(request.find("Authorization: *"), std::string::npos) << request;
  EXPECT_EQ(request.find("secret-token"), std::string::npos) << request;
  EXPECT_EQ(request.find("{\"a\":1}"), std::string::npos) << request;  // no body
  EXPECT_FALSE(faults[0]["stack"].get<std::string>().empty());

  auto entries = logs.WithMessage("/api/v1/boom");
  // "/api/v1/boom-int" was called too, so a count of one shows that the message is matched whole
  // and not by its beginning.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["L"], "INFO");
  // The normal request log is written as well, and sees the 500 set by the recovery.
  EXPECT_EQ(entries[0]["status"], 500);

  res = cli.Post("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

TEST(RouterTest, RequestLogFields) {
  LogCapture logs;
  LiveServer srv(MakeRouter({.trusted_proxies = {"127.0.0.0/8"}}));
  auto cli = srv.Client();
  httplib::Headers headers = {{"User-Agent", "test-agent/1"}, {"X-Forwarded-For", "10.1.2.3, 192.168.0.1"}};
  ASSERT_TRUE(cli.Post("/api/v1/errors?x=1&y=%20", headers, "", ""));
  ASSERT_TRUE(cli.Post("/api/v1/silent", httplib::Headers{{"X-Forwarded-For", "not-an-ip, 1.2.3.4"},
                                                           {"X-Real-IP", "10.9.9.9"}}, "", ""));
  ASSERT_TRUE(cli.Post("/api/v1/kn/list", httplib::Headers{{"X-Real-IP", "garbage"}}, "", ""));

  auto e = logs.WithMessage("/api/v1/errors");
  ASSERT_EQ(e.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = e[0].begin(); it != e[0].end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"status", "method", "path", "query", "ip", "user-agent", "errors", "cost", "size"};
  // Has to be an ASSERT: the next step counts back from the end by this many keys, which would run
  // past the start of a shorter list.
  ASSERT_GE(keys.size(), want.size());
  // Only the last nine keys are compared, in order, as the logger puts fields of its own in front.
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(want.size()), keys.end()), want);
  EXPECT_EQ(e[0]["status"], 200);
  EXPECT_EQ(e[0]["method"], "POST");
  EXPECT_EQ(e[0]["path"], "/api/v1/errors");
  // Logged as received, with "%20" not decoded.
  EXPECT_EQ(e[0]["query"], "x=1&y=%20");
  EXPECT_EQ(e[0]["ip"], "192.168.0.1");  // the address the trusted proxy saw
  EXPECT_EQ(e[0]["user-agent"], "test-agent/1");
  // The errors are numbered from 1 and joined into one field, each with a line break after it.
  EXPECT_EQ(e[0]["errors"], "Error #01: first\nError #02: second\n");
  EXPECT_EQ(e[0]["size"], 5);

  auto silent = logs.WithMessage("/api/v1/silent");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0]["status"], 200);
  EXPECT_EQ(silent[0]["size"], -1);  // nothing written
  EXPECT_EQ(silent[0]["ip"], "127.0.0.1");  // a list that cannot be read is not believed
  EXPECT_EQ(silent[0]["query"], "");
  EXPECT_EQ(silent[0]["errors"], "");

  auto denied = logs.WithMessage("/api/v1/kn/list");
  ASSERT_EQ(denied.size(), 1u);
  // The X-Real-IP value is no address, so the address of the connection is used here too.
  EXPECT_EQ(denied[0]["ip"], "127.0.0.1");
}

// Each Write must reach the client at once, and the request is logged only when the stream is
// over, since size and faults are not known before.
TEST(RouterTest, StreamsPiecesAndLogsAfterwards) {
  LogCapture logs;
  auto r = TestRouter();
  r->POST("/stream", [](Context& c) {
    c.SetHeader("Cache-Control", "no-cache");
    c.Stream("text/event-stream", [](StreamWriter& w) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(w.Write("data:{\"n\":" + std::to_string(i) + "}\n\n"));
        // The pauses spread the pieces in time; without them the client could receive several in
        // one read, and the count of three would not hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  });
  r->POST("/stream-boom", [](Context& c) {
    c.Stream("text/event-stream", [](StreamWriter& w) {
      w.Write("data:1\n\n");
      throw std::runtime_error("stream exploded");
    });
  });
  LiveServer srv(r);
  auto cli = srv.Client();
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pieces;
  httplib::Request req;
  req.method = "POST";
  req.path = "/stream";
  // Offers compression, which the server must not use here: a compressor holds data back and would
  // join the pieces.
  req.headers = {{"Accept-Encoding", "gzip, br"}};
  std::string content_type;
  // Runs when the headers have arrived and before the first piece; returning true lets the body
  // follow.
  req.response_handler = [&](const httplib::Response& res) {
    content_type = res.get_header_value("Content-Type");
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-cache");
    EXPECT_FALSE(res.has_header("Content-Encoding"));
    return true;
  };
  // Notes the arrival time of each piece, which the finished response would no longer show.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    pieces.emplace_back(std::string(data, n), std::chrono::steady_clock::now());
    return true;
  };
  auto res = cli.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(content_type, "text/event-stream");
  ASSERT_EQ(pieces.size(), 3u);  // each piece arrived on its own
  EXPECT_EQ(pieces[0].first, "data:{\"n\":0}\n\n");
  // Two pauses of 100 ms lie between the first and third piece. 150 leaves room for jitter but
  // still fails if everything comes at the end.
  EXPECT_GE(pieces[2].second - pieces[0].second, std::chrono::milliseconds(150));

  // The client may have the last piece before the server writes its entry, so this waits rather
  // than reading the log straight away.
  auto entries = logs.WaitFor("/stream");
  ASSERT_EQ(entries.size(), 1u);
  // "data:" has 5 bytes, the JSON 7 and the two line breaks 2, which makes 14 for each of the
  // three pieces.
  EXPECT_EQ(entries[0]["size"], 3 * 14);
  EXPECT_EQ(entries[0]["status"], 200);

  res = cli.Post("/stream-boom");
  ASSERT_TRUE(res);
  // The status had gone out before the exception, so it can no longer become 500. The client keeps
  // the piece already sent, and the fault shows only in the log.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "data:1\n\n");
  EXPECT_EQ(logs.WaitFor("[Recovery from panic]").size(), 1u);
  // A stream that breaks off still gets its normal request entry beside the fault.
  EXPECT_EQ(logs.WaitFor("/stream-boom").size(), 1u);
}

}  // namespace
}  // namespace tw::http
