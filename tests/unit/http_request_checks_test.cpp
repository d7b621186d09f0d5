// The checks a request passes before its body is used: the framing of its head and the nesting
// of its JSON body (on its own and through binding).
#include <gtest/gtest.h>

#include "http/binding.h"
#include "http/framing.h"
#include "core/json_depth.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::FakeRequest;

std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonDepthTest, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"17", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[1]})", 1, false},
      {R"({"a":[1]})", 2, true},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {Nested(64), 64, true},
      {Nested(65), 64, false},
      {Nested(64, "{\"k\":", "}"), 64, true},
      {Nested(65, "{\"k\":", "}"), 64, false},
      {Nested(33, "[{\"k\":", "}]"), 64, false},  // mixed: 66 levels
      // Brackets inside strings are text, escaped quotes included.
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["a\"[[[[", "b\\"])", 1, true},
      {R"(["\\", [[]]])", 2, false},  // the string ends after the escaped backslash
      {R"(["\u005b[["])", 1, true},
      // Closers without openers do not let later openers go deeper unnoticed.
      {"]]]]" + Nested(3), 2, false},
      // Not JSON: passes, and is left to the parser.
      {"[[[", 3, true},
      {"\"[[[[", 1, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(JsonDepthWithin(tc.text, tc.max_depth), tc.within) << tc.text.substr(0, 60) << " max " << tc.max_depth;
  }
  EXPECT_EQ(kMaxJsonDepth, 64u);
}

struct Login {
  std::string usercode;
  std::string password;
  nlohmann::ordered_json extra;
  static constexpr std::string_view kRecordName = "Login";
  template <class V>
  static void Fields(V& v) {
    v("usercode", &Login::usercode, kRequired);
    v("password", &Login::password);
    v("extra", &Login::extra);
  }
};

TEST(JsonDepthTest, DeepBodiesFailToBindBeforeAnyTreeIsBuilt) {
  // The crafted login body: a value nested 200,000 levels deep. Building its tree and copying
  // it overflowed the stack; now it is refused as unreadable JSON.
  const std::string deep = "{\"usercode\":" + Nested(200000) + ",\"password\":\"x\"}";
  Login l;
  BindResult r = BindJSON(deep, &l);
  EXPECT_EQ(r.kind, BindResult::Kind::kBadJson);
  EXPECT_NE(r.error.find("nesting deeper than 64"), std::string::npos) << r.error;

  // As deep as allowed (the record itself is one level) binds.
  const std::string ok = "{\"usercode\":\"u\",\"extra\":" + Nested(63) + "}";
  r = BindJSON(ok, &l);
  EXPECT_TRUE(r.ok()) << r.error;
  const std::string over = "{\"usercode\":\"u\",\"extra\":" + Nested(64) + "}";
  EXPECT_EQ(BindJSON(over, &l).kind, BindResult::Kind::kBadJson);
}

TEST(FramingTest, BodyLengthStatedOneWayOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool sound;
  };
  const Case cases[] = {
      {{}, true},
      {{{"Content-Length", "12"}}, true},
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"Transfer-Encoding", " Chunked "}}, true},
      {{{"Content-Length", "12"}, {"content-length", "12"}}, true},  // the same value twice
      {{{"Content-Length", "12, 12"}}, true},
      // Anything but decimal digits could be read as another length by another reader.
      {{{"Content-Length", "abc"}}, false},
      {{{"Content-Length", "+5"}}, false},
      {{{"Content-Length", "-1"}}, false},
      {{{"Content-Length", "5x"}}, false},
      {{{"Content-Length", "0x10"}}, false},
      {{{"Content-Length", "5 5"}}, false},
      {{{"Content-Length", "5,"}}, false},
      {{{"Content-Length", "007"}}, true},
      {{{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}, false},
      {{{"transfer-encoding", "chunked"}, {"CONTENT-LENGTH", "0"}}, false},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, false},
      {{{"Content-Length", "12, 13"}}, false},
      {{{"Content-Length", "12"}, {"Content-Length", ""}}, false},
      {{{"Transfer-Encoding", "gzip, chunked"}}, false},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, false},
      {{{"Transfer-Encoding", "xchunked"}}, false},
      {{{"Transfer-Encoding", "identity"}}, false},
  };
  for (const Case& tc : cases) {
    FakeRequest fr("POST", "/x");
    std::string shown;
    for (const auto& [k, v] : tc.headers) {
      fr.Header(k, v);
      shown += k + ": " + v + "; ";
    }
    EXPECT_EQ(FramingFault(fr.req).empty(), tc.sound) << shown << FramingFault(fr.req);
  }
}

TEST(FramingTest, HeaderLinesHaveOneReading) {
  struct Case {
    std::string line;  // as on the wire, line end removed
    bool sound;
  };
  const std::string long_name(kHeaderLineCheckBytes, 'a');
  const Case cases[] = {
      {"Content-Length: 5", true},
      {"content-length:5", true},
      {"Content-Length: 12, 12", true},
      {"Transfer-Encoding: chunked", true},
      {"X-Anything: +5 ,, \"odd\"", true},  // other values are not looked at
      {"X-Empty:", true},
      {"Accept: */*", true},
      {"Content-Length: +5", false},
      {"Content-Length: -1", false},
      {"Content-Length:  5x", false},
      {"Content-Length: 0x10", false},
      {"Content-Length: 5 5", false},
      {"Content-Length: %35", false},  // the transport decodes header values
      {"Content-Length:", false},
      {"Content-Length:   ", false},
      {"Transfer-Encoding:", false},
      {"Transfer-Encoding : chunked", false},
      {"Content-Length : 5", false},
      {"Transfer-Encoding\t: chunked", false},
      {"Content-Length\x0b: 5", false},
      {" Transfer-Encoding: chunked", false},  // folded onto the line before
      {"\tchunked", false},
      {"Transfer-Encoding chunked", false},
      {": 5", false},
      {"X(y): 1", false},
      {"Content-Length: " + std::string(kHeaderLineCheckBytes, '0') + "5", false},
      {long_name, false},
      {long_name + ": v", false},
      {"X-Long: " + std::string(4 * kHeaderLineCheckBytes, 'v'), true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(HeaderLineFault(tc.line).empty(), tc.sound) << tc.line.substr(0, 60) << ": " << HeaderLineFault(tc.line);
  }
}

}  // namespace
}  // namespace tw::http
