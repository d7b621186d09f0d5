// JSON binding: Go-style decoding, the "required" check, translated field messages and the
// handler convention built on them.
#include "http/binding.h"

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace tw::http {
namespace {

using testing::FakeRequest;
using testing::LogCapture;

// Serves UserParams both as a single nested record (owner) and as an array element (members), so
// the required check on name has to reach into both shapes.
struct Person {
  int32_t id = 0;
  std::string name;
  static constexpr std::string_view kRecordName = "Person";
  // The visitor v is handed each JSON name with a pointer to its member and optional flags. The
  // order of these calls is visible outside: failures are listed and JSON is written in this
  // order, so moving a line changes expected results below.
  template <class V>
  static void Fields(V& v) {
    v("id", &Person::id);
    v("name", &Person::name, kRequired);
  }
};

// Holds one field for each kind of value the binder handles: text, bool, signed and unsigned
// integers, float, array, optional, raw JSON, record and array of records. Since owner.name is
// required through Person, a body that omits the owner fails validation even when usercode is
// present.
struct UserParams {
  std::string usercode;
  std::string password;
  int64_t ts = 0;
  bool enabled = false;
  float temperature = 0;
  uint16_t port = 0;
  std::vector<int64_t> ids;
  std::optional<std::string> note;
  nlohmann::ordered_json extra;
  Person owner;
  std::vector<Person> members;
  static constexpr std::string_view kRecordName = "UserParams";
  template <class V>
  static void Fields(V& v) {
    v("usercode", &UserParams::usercode, kRequired);
    v("password", &UserParams::password);
    v("ts", &UserParams::ts);
    v("enabled", &UserParams::enabled);
    v("temperature", &UserParams::temperature);
    v("port", &UserParams::port);
    v("ids", &UserParams::ids);
    // With kOmitEmpty an unset note is left out of the written JSON altogether, whereas extra,
    // which has no flag, is written as null.
    v("note", &UserParams::note, kOmitEmpty);
    v("extra", &UserParams::extra);
    v("owner", &UserParams::owner);
    v("members", &UserParams::members);
  }
};

struct IdsParams {
  std::vector<int64_t> ids;
  static constexpr std::string_view kRecordName = "IdsParams";
  template <class V>
  static void Fields(V& v) {
    v("ids", &IdsParams::ids, kRequired);
  }
};

// A fragment without outer braces, to be spliced into a larger object. It satisfies owner.name, so
// a test that uses it can expect success or look at one other failure alone.
const char* kValidOwner = R"("owner":{"name":"o"})";

TEST(BindingTest, DecodesLikeGo) {
  UserParams p;
  p.password = "kept";  // absent keys leave fields alone
  // "UserCode" and "TS" show that keys match without regard to case, "unknown" that an undeclared
  // key is skipped with all its nesting, and 65535 is the largest value a uint16_t holds.
  const std::string body = std::string(R"({"UserCode":"admin","usercode":"root","TS":17,"enabled":true,)") +
                           R"("temperature":0.7,"port":65535,"ids":[1,2,3],"note":"n","extra":{"x":[1]},)" +
                           R"("unknown":{"deep":[1,2]},"members":[{"id":5,"name":"m"}],)" + kValidOwner + "}";
  BindResult r = BindJSON(body, &p);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(p.usercode, "root");  // exact key wins; later keys overwrite earlier ones
  EXPECT_EQ(p.password, "kept");
  EXPECT_EQ(p.ts, 17);
  EXPECT_TRUE(p.enabled);
  EXPECT_FLOAT_EQ(p.temperature, 0.7f);
  EXPECT_EQ(p.port, 65535);
  EXPECT_EQ(p.ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(p.extra, nlohmann::ordered_json::parse(R"({"x":[1]})"));
  ASSERT_EQ(p.members.size(), 1u);
  EXPECT_EQ(p.members[0].id, 5);
  EXPECT_EQ(p.owner.name, "o");
}

TEST(BindingTest, NullLeavesValuesButEmptiesVectors) {
  UserParams p;
  p.usercode = "keep";
  p.ids = {9};
  p.note = "x";
  // The required check looks at the field after decoding, not at whether the key had a value:
  // usercode is null here, but the old "keep" is still in place and passes.
  BindResult r = BindJSON(std::string(R"({"usercode":null,"ids":null,"note":null,)") + kValidOwner + "}", &p);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(p.usercode, "keep");
  EXPECT_TRUE(p.ids.empty());
  EXPECT_FALSE(p.note.has_value());
}

TEST(BindingTest, BadBodiesAreJsonErrors) {
  // Several of these bodies also lack an owner, so they would fail the required check too.
  // Expecting kBadJson for them fixes the order: a decoding error is reported before validation
  // gets a say.
  const char* bodies[] = {
      "",                                   // empty
      "not json",                           // not JSON at all
      "{\"usercode\":\"a\"",                // cut short
      "[1,2]",                              // not an object
      "\"text\"",                           // not an object
      R"({"usercode":5})",                  // number into text
      R"({"usercode":"a","ts":"5"})",       // text into integer
      R"({"usercode":"a","ts":1.5})",       // fraction into integer
      R"({"usercode":"a","ts":1e3})",       // exponent into integer
      R"({"usercode":"a","ts":9223372036854775808})",  // out of int64 range
      R"({"usercode":"a","port":65536})",   // out of uint16 range
      R"({"usercode":"a","port":-1})",      // negative into unsigned
      R"({"usercode":"a","enabled":1})",    // number into bool
      R"({"usercode":"a","ids":"1,2"})",    // text into array
      R"({"usercode":"a","ids":[1,"2"]})",  // wrong element
      R"({"usercode":"a","owner":[]})",     // array into record
      R"({"usercode":"a","temperature":1e300})",  // beyond float range
  };
  for (const char* body : bodies) {
    // A new record for each body keeps values decoded before an earlier failure from leaking into
    // the next case.
    UserParams p;
    BindResult r = BindJSON(body, &p);
    EXPECT_EQ(r.kind, BindResult::Kind::kBadJson) << body;
    EXPECT_FALSE(r.error.empty()) << body;
  }
}

TEST(BindingTest, RequiredChecksNameFailuresByJsonPath) {
  struct Case {
    const char* body;
    std::vector<std::string> keys;
  };
  // An explicit empty string counts as missing, array positions in keys start at 0, and a body of
  // null decodes as no change, so both required fields fail, in field order. An empty members
  // array adds no failure of its own.
  const Case cases[] = {
      {R"({"owner":{"name":"o"}})", {"UserParams.usercode"}},
      {R"({"usercode":"","owner":{"name":"o"}})", {"UserParams.usercode"}},
      {R"({"usercode":"u"})", {"UserParams.owner.name"}},
      {R"({"usercode":"u","owner":{"name":"o"},"members":[{"name":"a"},{"id":3}]})",
       {"UserParams.members[1].name"}},
      {"null", {"UserParams.usercode", "UserParams.owner.name"}},
  };
  for (const Case& tc : cases) {
    UserParams p;
    BindResult r = BindJSON(tc.body, &p);
    ASSERT_EQ(r.kind, BindResult::Kind::kValidation) << tc.body;
    std::vector<std::string> keys;
    for (const FieldFailure& f : r.failures) keys.push_back(f.key);
    EXPECT_EQ(keys, tc.keys) << tc.body;
  }
  // An array that was sent, even empty, passes "required"; a missing or null one does not.
  IdsParams ids;
  // A vector is equally empty after [] and after null, so the differing results cannot come from
  // the vector alone; the binder has to keep track of what was sent.
  EXPECT_TRUE(BindJSON(R"({"ids":[]})", &ids).ok());
  EXPECT_EQ(BindJSON(R"({"ids":null})", &ids).kind, BindResult::Kind::kValidation);
  IdsParams fresh;
  EXPECT_EQ(BindJSON("{}", &fresh).kind, BindResult::Kind::kValidation);
}

TEST(BindingTest, TranslatesAndRemovesTopStruct) {
  // Starts at the other language so that the parse has to change it; the upper-case "ZH" shows
  // that case is ignored.
  FieldLang lang = FieldLang::kEn;
  ASSERT_TRUE(ParseFieldLang("ZH", &lang).ok());
  EXPECT_EQ(lang, FieldLang::kZh);
  UserParams p;
  BindResult r = BindJSON(R"({"usercode":"u"})", &p);
  // Translate without a language gives the Chinese text. The key UserParams.owner.name loses its
  // first part and becomes owner.name, while the message names just the last part, name.
  auto msgs = RemoveTopStruct(Translate(r.failures));
  EXPECT_EQ(msgs, (std::map<std::string, std::string>{{"owner.name", "name为必填字段"}}));

  // The cut goes through the first dot and no further: A.b.c becomes b.c, a key without a dot
  // stays whole, and .lead loses an empty first part.
  const std::map<std::string, std::string> in = {
      {"A.b", "1"}, {"A.b.c", "2"}, {"plain", "3"}, {".lead", "4"}};
  EXPECT_EQ(RemoveTopStruct(in),
            (std::map<std::string, std::string>{{"b", "1"}, {"b.c", "2"}, {"plain", "3"}, {"lead", "4"}}));

  // A refused language must leave the output as it was, so lang is still kZh afterwards, and the
  // message has to quote the refused value.
  Status bad = ParseFieldLang("fr", &lang);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("fr"), std::string::npos);
  EXPECT_EQ(lang, FieldLang::kZh);
  ASSERT_TRUE(ParseFieldLang("en", &lang).ok());
  EXPECT_EQ(Translate(r.failures, lang).begin()->second, "name is a required field");
}

TEST(BindingTest, HandlerConventionAnswersAndLogs) {
  LogCapture logs;
  struct Case {
    const char* body;
    const char* answer;
  };
  // All three answers share one envelope. A failed required check puts an object of field messages
  // in msg, while broken JSON and a wrong type both get the same plain text, without details of
  // the decoding error.
  const Case cases[] = {
      {R"({"owner":{"name":"o"}})",
       R"({"code":1001,"status":90901,"statusMsg":"响应错误","msg":{"usercode":"usercode为必填字段"},"data":null})"},
      {"{oops", R"({"code":1001,"status":90901,"statusMsg":"响应错误","msg":"请求参数错误","data":null})"},
      {R"({"usercode":1})", R"({"code":1001,"status":90901,"statusMsg":"响应错误","msg":"请求参数错误","data":null})"},
  };
  for (const Case& tc : cases) {
    FakeRequest fr("POST", "/api/v1/udw/add", tc.body);
    Context c(fr.req);
    UserParams p;
    EXPECT_FALSE(BindOrAnswer(c, "AddUDWHandler", &p));
    EXPECT_EQ(c.response_body(), tc.answer);
  }
  // One entry is expected for each refused body, in case order, so entries[0] belongs to the
  // missing usercode. The log keeps the full key with the record name, which the answer has
  // stripped.
  auto entries = logs.WithMessage("AddUDWHandler invalid param");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["L"], "ERROR");
  EXPECT_NE(entries[0]["error"].get<std::string>().find("'UserParams.usercode'"), std::string::npos);

  FakeRequest ok("POST", "/x", std::string(R"({"usercode":"u",)") + kValidOwner + "}");
  Context c(ok.req);
  UserParams p;
  EXPECT_TRUE(BindOrAnswer(c, "AddUDWHandler", &p));
  // On success the context must be untouched, because the handler that called BindOrAnswer still
  // has its own answer to write.
  EXPECT_FALSE(c.written());
}

TEST(BindingTest, RecordsToJsonInFieldOrder) {
  UserParams p;
  p.usercode = "u<1>";
  p.temperature = 0.7f;
  p.ids = {};
  p.members = {Person{1, "a"}};
  EXPECT_EQ(Marshal(ToJson(p)),
            R"({"usercode":"u\u003c1\u003e","password":"","ts":0,"enabled":false,"temperature":0.7,"port":0,)"
            R"("ids":[],"extra":null,"owner":{"id":0,"name":""},"members":[{"id":1,"name":"a"}]})");
}

}  // namespace
}  // namespace tw::http
