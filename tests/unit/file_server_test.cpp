// Front-end serving over a small tree: the file-server rules, byte ranges, content types and
// the index.html fallback, run through the router without a network.
#include "http/file_server.h"

#include <gtest/gtest.h>

#include "http/frontend.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::FakeRequest;

// The entry page. Rules expects it for unknown paths and for paths with dot segments or doubled
// slashes, so its text must differ from the other files' contents.
const std::string kIndex = "<!doctype html><title>front</title>";
const std::string kApp = "console.log(1)";  // 14 bytes
// Eight signature bytes plus eight zero bytes, 16 in all. The length is given and the value kept
// as a std::string because a plain literal would be cut at the first zero.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0');
// Must stay below the three strings it uses, since objects in one file are initialised in order of
// definition. static/ has an index.html; static/js/, list/ and list/a/ have none, which the 404
// test relies on.
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex},
    {"static/js/app.js", kApp},
    {"static/index.html", "<p>static index</p>"},
    {"docs/readme", "plain words"},
    {"docs/blob", std::string_view("\x01\x02\x03", 3)},
    {"img/logo.png", kPng},
    {"list/b.txt", "b"},
    {"list/a/x.txt", "x"},
    {"list/a b?.txt", "odd"},
};

// Built on first call, so after the table above is initialised, and kept for the whole run because
// the shared router is set up with it.
const FileTree& Tree() {
  static const FileTree tree{std::span<const EmbeddedFile>(kFiles)};
  return tree;
}

struct Answer {
  int status;
  std::string body;
  // Looks a response header up by name; the tests compare with "" to show that one is absent.
  std::function<std::string(std::string_view)> header;
};

// Runs one request through the router in-process and returns what the context recorded, so no
// server or socket is involved.
Answer Fetch(const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Built once and shared by every test here. The API path is registered for POST only, so a GET
  // of the same path falls through to the front end.
  static const std::shared_ptr<Router> router = [] {
    auto r = testing::TestRouter();
    r->POST("/api/v1/kn/list", [](Context& c) { c.Data(200, "text/plain", "api"); });
    AddFrontend(*r, Tree());
    return r;
  }();
  FakeRequest fr(method, target);
  for (auto& [k, v] : headers) fr.Header(k, v);
  // Shared rather than local because the header function in the returned Answer captures it and
  // reads it after this function has returned.
  auto c = std::make_shared<Context>(fr.req);
  router->Dispatch(*c);
  return Answer{c->status(), c->response_body(), [c](std::string_view name) { return c->ResponseHeader(name); }};
}

TEST(FileServerTest, Rules) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string location;  // for redirects
    std::string body;      // for 200s
    std::string type;
  };
  const std::string html = "text/html; charset=utf-8";
  // Redirect targets are relative to the requested path: "../app.js" from /static/js/app.js/ leads
  // to /static/js/app.js, and "static/" from /static leads to /static/. A query string is carried
  // over. HEAD expects the full page because the body is read from the context, not from a
  // connection.
  const Case cases[] = {
      {"GET", "/", 200, "", kIndex, html},
      {"HEAD", "/", 200, "", kIndex, html},
      {"GET", "/index.html", 301, "./", "", ""},
      {"GET", "/index.html?lang=zh", 301, "./?lang=zh", "", ""},
      {"GET", "/static/index.html", 301, "./", "", ""},
      {"GET", "/static", 301, "static/", "", ""},
      {"GET", "/static?v=2", 301, "static/?v=2", "", ""},
      {"GET", "/static/", 200, "", "<p>static index</p>", html},
      {"GET", "/static/js/app.js", 200, "", kApp, "text/javascript; charset=utf-8"},
      {"GET", "/static/js/app.js/", 301, "../app.js", "", ""},
      {"GET", "/img/logo.png", 200, "", kPng, "image/png"},
      {"GET", "/docs/readme", 200, "", "plain words", "text/plain; charset=utf-8"},
      {"GET", "/docs/blob", 200, "", "\x01\x02\x03", "application/octet-stream"},
      // Everything else is the entry page, whatever the method.
      {"GET", "/some/client/route", 200, "", kIndex, html},
      {"GET", "/api/v1/kn/list", 200, "", kIndex, html},
      {"DELETE", "/static/js/app.js", 200, "", kApp, "text/javascript; charset=utf-8"},
      {"POST", "/api/v1/kn/list", 200, "", "api", "text/plain"},
      {"POST", "/nowhere", 200, "", kIndex, html},
      {"GET", "/missing/", 301, "../missing", "", ""},
      {"GET", "/missing/?q=1", 301, "../missing?q=1", "", ""},
      // Paths that are not valid names never reach a file outside the tree or a file by a detour.
      {"GET", "/../static/js/app.js", 200, "", kIndex, html},
      {"GET", "/static/../static/js/app.js", 200, "", kIndex, html},
      {"GET", "/static/./js/app.js", 200, "", kIndex, html},
      {"GET", "//static/js/app.js", 200, "", kIndex, html},
      {"GET", "/../../etc/passwd", 200, "", kIndex, html},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    Answer a = Fetch(tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    if (tc.status == 301) {
      EXPECT_EQ(a.header("Location"), tc.location);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.body, tc.body);
      EXPECT_EQ(a.header("Content-Type"), tc.type);
    }
    // Checked for redirects and pages alike: no answer carries a modification time.
    EXPECT_EQ(a.header("Last-Modified"), "");
  }
}

TEST(FileServerTest, FoldersWithoutIndexAreNotListed) {
  // Each folder is tried with and without its final slash, and once with a query. These folders
  // exist in the tree, so they get a 404 and not the entry page that an unknown path gets.
  for (const char* target : {"/list/", "/list", "/list/a/", "/list/a", "/static/js/", "/static/js", "/list/?C=M;O=D"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      Answer a = Fetch(method, target);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "404 page not found\n");
      // Without this check, a redirect from /list to /list/ could go unnoticed.
      EXPECT_EQ(a.header("Location"), "");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // A folder with an index.html is still a page.
  EXPECT_EQ(Fetch("GET", "/static/").body, "<p>static index</p>");
  EXPECT_EQ(Fetch("GET", "/").body, kIndex);
}

TEST(FileServerTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file's last byte is number 13. "-3" counts from the end, giving 14 - 3 = 11 to 13, and
  // 10-100 is cut to 10-13. A start at 14 is well formed but past the end, so the 416 states the
  // size; malformed ranges get a 416 without it. The last case asks for 28 bytes of a 14-byte
  // file.
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-100", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-20", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-13,0-13", 200, kApp, ""},  // more than the file: sent whole
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.range);
    Answer a = Fetch("GET", "/static/js/app.js", {{"Range", tc.range}});
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.header("Content-Range"), tc.content_range);
  }
  // Ranges are not applied under a condition the server cannot check, nor to POST.
  EXPECT_EQ(Fetch("GET", "/static/js/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}).status, 200);
  EXPECT_EQ(Fetch("POST", "/static/js/app.js", {{"Range", "bytes=0-1"}}).body, kApp);
  EXPECT_EQ(Fetch("GET", "/static/js/app.js").header("Accept-Ranges"), "bytes");

  // Two ranges of 2 and 3 bytes, less than the file together, so they come back as separate parts.
  // The space after the comma is accepted.
  Answer multi = Fetch("GET", "/static/js/app.js", {{"Range", "bytes=0-1, 8-10"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.header("Content-Type");
  // A search limited to position 0 is a prefix test. It is an ASSERT because the boundary is cut
  // out of this value next.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is taken from the response, as the test cannot know it beforehand; the first "="
  // is the one ending the prefix just checked.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part repeats the file's own type and its range. The line break before a later delimiter
  // belongs to the delimiter, not to the data, and the closing one ends in two extra dashes.
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/14\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nco" +
                            "\r\n--" + boundary + "\r\nContent-Range: bytes 8-10/14\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nlog" +
                            "\r\n--" + boundary + "--\r\n");
}

TEST(FileServerTest, ContentTypes) {
  // Extensions match whatever their case.
  EXPECT_EQ(ContentTypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("x.svg"), "image/svg+xml");
  // The dot belongs to the folder, so the file has no extension and the result is empty.
  EXPECT_EQ(ContentTypeByExtension("dir.d/readme"), "");
  // Leading spaces are skipped and the tag matches in any case.
  EXPECT_EQ(DetectContentType("  <HTML><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(DetectContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
  // The explicit length matters: as a plain literal this would end at its zero byte and become the
  // empty case above.
  EXPECT_EQ(DetectContentType(std::string_view("\x00\x01", 2)), "application/octet-stream");
}

TEST(FileServerTest, TreeRejectsInvalidNames) {
  // Only the first entry is kept. The last would need ok.txt, already a file, to be a folder as
  // well.
  const EmbeddedFile files[] = {{"ok.txt", "1"}, {"../up.txt", "2"}, {"a//b", "3"}, {"/abs", "4"}, {"ok.txt/x", "5"}};
  FileTree tree{std::span<const EmbeddedFile>(files)};
  EXPECT_EQ(tree.file_count(), 1u);
  EXPECT_NE(tree.Find("ok.txt"), nullptr);
  EXPECT_EQ(tree.Find("../up.txt"), nullptr);
  for (const char* bad : {"a/../b", "./x", "x/", "/x", "a//b"}) EXPECT_FALSE(ValidPath(bad)) << bad;
  // A lone dot is valid, although "./x" above is not.
  EXPECT_TRUE(ValidPath("."));
  EXPECT_TRUE(ValidPath("static/js/app.js"));
  // The tree compiled into the program has an entry page.
  EXPECT_NE(FrontendTree().Find("index.html"), nullptr);
}

}  // namespace
}  // namespace tw::http
