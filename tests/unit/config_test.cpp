/*
 * Checks how a YAML text becomes an AppConfig and how the file config.yaml is found in the working
 * folder. The parse tests are tables: each case's text is put after a valid signing key, since
 * Parse refuses a text without one, and is then judged by a predicate on the result or by the key
 * named in the error message. The tests of Init work on real files and also compare what is
 * printed to standard output, so each runs in a temporary folder that becomes the working folder
 * of the whole process.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace tw::config {
namespace {

// Ends in a line feed so that a case's text can simply be appended and starts on a line of its
// own.
constexpr const char* kKey = "token_signing_key: unit-test-signing-key-0123456789abcdef\n";

// A failed parse is recorded together with the text that caused it, but does not stop the test;
// the caller then gets whatever Parse left in the config.
AppConfig MustParse(const std::string& yaml) {
  AppConfig c;
  Status st = Parse(yaml, &c);
  EXPECT_TRUE(st.ok()) << st.message() << "\n" << yaml;
  return c;
}

TEST(ConfigParse, FullFileFillsEveryField) {
  const AppConfig c = MustParse(R"(
addr: "0.0.0.0"
name: tidewell
mode: release
port: 8080
start_time: 2025-01-01
machine_id: 7
chunk_size: 500
chunk_overlap: 100
deepseek_timeout: 300
tls: true
certificatefile: cert/a.pem
privatekeyfile: cert/a.key
log:
  level: warn
  filename: log/t.log
  max_size: 10
  max_age: 30
  max_backups: 5
token_signing_key: "s3cret-s3cret-s3cret-s3cret-s3cret"
initial_admin_password: "pw"
deepseek_base_url: http://127.0.0.1:9000
model_hub: http://mirror
llm_model: qwen2.5-7b-instruct
)");
  EXPECT_EQ(c.addr, "0.0.0.0");
  EXPECT_EQ(c.name, "tidewell");
  EXPECT_EQ(c.mode, "release");
  EXPECT_EQ(c.port, 8080);
  // The date is written without quotes in the file and must still arrive as the text that was
  // typed.
  EXPECT_EQ(c.start_time, "2025-01-01");
  EXPECT_EQ(c.machine_id, 7);
  EXPECT_EQ(c.chunk_size, 500);
  EXPECT_EQ(c.chunk_overlap, 100);
  EXPECT_EQ(c.deepseek_timeout, 300);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.certificatefile, "cert/a.pem");
  EXPECT_EQ(c.privatekeyfile, "cert/a.key");
  EXPECT_EQ(c.log.level, "warn");
  EXPECT_EQ(c.log.filename, "log/t.log");
  EXPECT_EQ(c.log.max_size, 10);
  EXPECT_EQ(c.log.max_age, 30);
  EXPECT_EQ(c.log.max_backups, 5);
  EXPECT_EQ(c.token_signing_key, "s3cret-s3cret-s3cret-s3cret-s3cret");
  EXPECT_EQ(c.initial_admin_password, "pw");
  EXPECT_EQ(c.deepseek_base_url, "http://127.0.0.1:9000");
  EXPECT_EQ(c.model_hub, "http://mirror");
  EXPECT_EQ(c.llm_model, "qwen2.5-7b-instruct");
}

TEST(ConfigParse, LenientValuesAndKeyCase) {
  struct Case {
    const char* yaml;
    const char* what;
    std::function<bool(const AppConfig&)> check;
  };
  // Values are converted by the type of the field and not by their YAML type: quoted digits fill a
  // number, and a number fills a text as it was written. Keys are matched without regard to letter
  // case, so "port" and "Port" are duplicates and the later one wins.
  const Case cases[] = {
      {"Port: 81", "capitalised key", [](auto& c) { return c.port == 81; }},
      {"PORT: 82", "upper-case key", [](auto& c) { return c.port == 82; }},
      {"port: \"8080\"", "quoted digits", [](auto& c) { return c.port == 8080; }},
      {"port: '-1'", "quoted negative", [](auto& c) { return c.port == -1; }},
      {"port: 0x50", "YAML hex", [](auto& c) { return c.port == 80; }},
      {"port: 2147483647", "int32 max", [](auto& c) { return c.port == 2147483647; }},
      {"machine_id: \"1023\"", "quoted int64", [](auto& c) { return c.machine_id == 1023; }},
      {"port:", "null is zero", [](auto& c) { return c.port == 0; }},
      {"unknown_key: [1, 2]\nport: 5", "unknown key ignored", [](auto& c) { return c.port == 5; }},
      {"name: 123", "number for text", [](auto& c) { return c.name == "123"; }},
      {"name: 1.5", "float for text", [](auto& c) { return c.name == "1.5"; }},
      {"tls: true", "bool", [](auto& c) { return c.tls; }},
      {"tls: TRUE", "bool capitals", [](auto& c) { return c.tls; }},
      {"tls: \"true\"", "quoted bool", [](auto& c) { return c.tls; }},
      {"tls: 1", "bool as 1", [](auto& c) { return c.tls; }},
      {"tls: \"1\"", "bool as quoted 1", [](auto& c) { return c.tls; }},
      {"tls: 0", "bool as 0", [](auto& c) { return !c.tls; }},
      {"tls: False", "bool False", [](auto& c) { return !c.tls; }},
      {"Log:\n  LEVEL: Debug\n  Max_Size: \"3\"", "section key case",
       [](auto& c) { return c.log.level == "Debug" && c.log.max_size == 3; }},
      {"port: 1\nPort: 2", "later duplicate wins", [](auto& c) { return c.port == 2; }},
      {"name: x", "missing log section gives zero values",
       [](auto& c) {
         // A section left out altogether must read as empty texts and zeros, not as an error.
         return c.log.level.empty() && c.log.filename.empty() && c.log.max_size == 0;
       }},
      {"log:", "empty log section", [](auto& c) { return c.log.max_backups == 0; }},
      {"name: x", "provider and hub defaults",
       [](auto& c) {
         return c.deepseek_base_url == "https://api.deepseek.com" &&
                c.model_hub == "https://huggingface.co" && c.llm_model == "deepseek-chat";
       }},
      {"name: x", "exposure defaults: no cross-origin pages, loopback proxies, question limits on",
       [](auto& c) {
         // These defaults hold when the keys are absent. Writing trusted_proxies with an empty
         // list or with no value is different: it replaces the two loopback entries with nothing.
         // For the question limits a written 0 means off, while the defaults are above 0.
         return c.cors_origins.empty() &&
                c.trusted_proxies == std::vector<std::string>{"127.0.0.0/8", "::1"} &&
                c.qa_max_in_flight > 0 && c.qa_rate_per_minute > 0 && c.qa_max_question_chars > 0 &&
                c.approx_index_min_sections == 0 && c.approx_index_ef == 64;
       }},
      {"approx_index_min_sections: 500000\napprox_index_ef: 256", "approximate index from half a million sections",
       [](auto& c) { return c.approx_index_min_sections == 500000 && c.approx_index_ef == 256; }},
      {"cors_origins: [\"https://a.example\", \"http://b:8080\"]", "list of texts",
       [](auto& c) { return c.cors_origins == std::vector<std::string>{"https://a.example", "http://b:8080"}; }},
      {"cors_origins: https://a.example", "one text is a list of one",
       [](auto& c) { return c.cors_origins == std::vector<std::string>{"https://a.example"}; }},
      {"trusted_proxies: []", "empty list trusts no proxy", [](auto& c) { return c.trusted_proxies.empty(); }},
      {"trusted_proxies:", "null trusts no proxy", [](auto& c) { return c.trusted_proxies.empty(); }},
      {"qa_max_in_flight: 0\nqa_rate_per_minute: 0\nqa_max_question_chars: 0", "limits turned off",
       [](auto& c) { return c.qa_max_in_flight == 0 && c.qa_rate_per_minute == 0 && c.qa_max_question_chars == 0; }},
      {"name: x", "SQLite by default", [](auto& c) { return c.database == "sqlite" && c.postgres_dsn.empty(); }},
      {"database: PostgreS\npostgres_dsn: \"host=db dbname=tw\"", "PostgreSQL, named in any case",
       [](auto& c) { return c.database == "postgres" && c.postgres_dsn == "host=db dbname=tw"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const AppConfig c = MustParse(std::string(kKey) + tc.yaml + "\n");
    EXPECT_TRUE(tc.check(c)) << tc.yaml;
  }
}

TEST(ConfigParse, UnconvertibleValuesNameTheKey) {
  struct Case {
    const char* yaml;
    const char* key;
  };
  // The numbers sit just outside what is accepted: 2147483648 is one more than the int32 maximum
  // taken in the table above, and the machine_id has twenty digits where an int64 holds at most
  // nineteen. Nested values are named by their path, as in "log.max_size" or "trusted_proxies[0]".
  // Some values convert well but break a rule, such as a negative rate or postgres without a dsn,
  // and these must be named too.
  const Case cases[] = {
      {"port: abc", "\"port\""},
      {"port: 2147483648", "\"port\""},
      {"port: 8080.5", "\"port\""},
      {"port: [1]", "\"port\""},
      {"machine_id: 99999999999999999999", "\"machine_id\""},
      {"tls: yes", "\"tls\""},
      {"tls: 2", "\"tls\""},
      {"name: [a, b]", "\"name\""},
      {"name: {a: 1}", "\"name\""},
      {"log: text", "\"log\""},
      {"log: [1]", "\"log\""},
      {"log:\n  max_size: big", "\"log.max_size\""},
      {"cors_origins: {a: 1}", "\"cors_origins\""},
      {"trusted_proxies: [[1]]", "\"trusted_proxies[0]\""},
      {"qa_rate_per_minute: -1", "qa_rate_per_minute"},
      {"approx_index_min_sections: -1", "approx_index_min_sections"},
      {"approx_index_min_sections: many", "\"approx_index_min_sections\""},
      {"approx_index_ef: 0", "approx_index_ef"},
      {"approx_index_ef: 10001", "approx_index_ef"},
      {"database: mysql", "database is \"mysql\""},
      {"database: postgres", "postgres_dsn is empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    AppConfig c;
    Status st = Parse(std::string(kKey) + tc.yaml + "\n", &c);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(tc.key), std::string::npos) << st.message();
  }
}

TEST(ConfigParse, SigningKeyRequiredAndBadYamlFails) {
  AppConfig c;
  // Missing, empty, and one byte short of the shortest key accepted.
  for (const char* yaml : {"port: 1\n", "token_signing_key: \"\"\n", "token_signing_key:\n", "",
                           "token_signing_key: k\n", "token_signing_key: 0123456789abcdef0123456789abcde\n"}) {
    Status st = Parse(yaml, &c);
    ASSERT_FALSE(st.ok()) << yaml;
    EXPECT_NE(st.message().find("token_signing_key"), std::string::npos) << st.message();
  }
  EXPECT_TRUE(Parse("token_signing_key: 0123456789abcdef0123456789abcdef\n", &c).ok());
  // The list is never closed, so this is a syntax error and not a bad value.
  EXPECT_FALSE(Parse("port: [1, 2\n", &c).ok());
  EXPECT_FALSE(Parse("- a\n- b\n", &c).ok());  // the root must be a section of keys
}

// Init reads ./config.yaml only; each case runs in a fresh working folder.
class ConfigInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything changes, because the working folder belongs to the process and later
    // tests need it back.
    old_ = std::filesystem::current_path();
    std::string tmpl = ::testing::TempDir() + "config_init_XXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before deleting it; otherwise the process would be left in a working folder
    // that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // Init reads it. Opening it also empties an existing file, which lets one test write
    // config.yaml several times.
    std::ofstream(path) << text;
  }
  std::filesystem::path old_, dir_;
};

TEST_F(ConfigInit, ReadsWorkingFolderFileAndReportsFailures) {
  // Only a file in a sub-folder: not found.
  std::filesystem::create_directory("conf");
  WriteFile("conf/config.yaml", "token_signing_key: unit-test-signing-key-0123456789abcdef\n");
  AppConfig conf;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Init(&conf).ok());
  // rfind with position 0 tests whether the output starts with this text; the reason printed after
  // it is left open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("read config file failed: ", 0), 0u);

  WriteFile("config.yaml", "token_signing_key: unit-test-signing-key-0123456789abcdef\nport: letters\n");
  ::testing::internal::CaptureStdout();
  Status st = Init(&conf);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.ok());
  // The printed line and the returned status must carry the same message, so the whole output is
  // compared.
  EXPECT_EQ(out, "unmarshal config failed: " + st.message() + "\n");

  // A capitalised key, a quoted number and an unknown key, all accepted by Parse, must be accepted
  // through the file as well.
  WriteFile("config.yaml", "token_signing_key: unit-test-signing-key-0123456789abcdef\nPort: \"9090\"\nextra: 1\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Init(&conf).ok());
  // Success prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(conf.port, 9090);
}

}  // namespace
}  // namespace tw::config
