/*
 * Exercises the process-wide logger through its public calls, reading back what reaches the file,
 * standard output and standard error. Each LoggerTest works in a fresh temporary folder, and its
 * Shutdown in TearDown returns the logger to its uninitialised state for the next test. The tests
 * cover level filtering, the two modes, entries logged outside Init and Shutdown, recovery from a
 * write error, and replacing the logger while threads are writing.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tw::log {
namespace {

namespace fs = std::filesystem;

TEST(LogLevel, NamesAndParsing) {
  struct Case {
    const char* text;
    Level level;
    const char* name;
  };
  const Case cases[] = {
      {"debug", Level::kDebug, "DEBUG"},    {"info", Level::kInfo, "INFO"},
      {"", Level::kInfo, "INFO"},           {"Info", Level::kInfo, "INFO"},
      {"WARN", Level::kWarn, "WARN"},       {"error", Level::kError, "ERROR"},
      {"dPanic", Level::kDPanic, "DPANIC"}, {"panic", Level::kPanic, "PANIC"},
      {"FATAL", Level::kFatal, "FATAL"},
  };
  for (const Case& tc : cases) {
    // Starting from kFatal makes a parse that reports success without setting the level fail in
    // each row but the FATAL one.
    Level level = Level::kFatal;
    ASSERT_TRUE(ParseLevel(tc.text, &level).ok()) << tc.text;
    EXPECT_EQ(level, tc.level) << tc.text;
    EXPECT_EQ(LevelName(level), tc.name);
  }
  Level level;
  // Parsing accepts only known names: "warning" is not an alias of "warn", and leading space is
  // not trimmed.
  for (const char* bad : {"xyz", "warning", " info"}) {
    Status st = ParseLevel(bad, &level);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "unrecognized level: \"" + std::string(bad) + "\"");
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "logger_XXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real folder name
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The logger must let go of its file before the folder is removed, and it is global, so a
    // later test would otherwise inherit it.
    Shutdown();
    fs::remove_all(dir_);
  }
  LogConfig Config(const std::string& level) const {
    LogConfig c;
    c.level = level;
    // SetUp does not create the "log" subfolder; the logger has to make it when it first writes.
    c.filename = (dir_ / "log" / "t.log").string();
    return c;
  }
  // A missing file gives an empty list rather than an error, so callers check the size before
  // indexing.
  std::vector<std::string> FileLines() const {
    std::ifstream in(dir_ / "log" / "t.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A separator at the very end adds no empty part: "a\nb\n" split at the newline gives two parts.
  static std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
    return parts;
  }
  fs::path dir_;
};

TEST_F(LoggerTest, ReleaseModeWritesFilteredJsonLinesOnly) {
  ASSERT_TRUE(Init(Config("warn"), "release").ok());
  ::testing::internal::CaptureStdout();
  Info("not written");
  Warn("careful", {Str("k", "中文"), Int("n", 3)});
  // The Error call must stay on the line directly after this one. The expected caller position is
  // __LINE__ + 1, so even a comment between the two would break the comparison below.
  const unsigned line = __LINE__ + 1;  // the entry below
  Error("GenToken failed:", {Err("bad key")});
  Sync();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  const auto warn = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(warn["L"], "WARN");
  EXPECT_EQ(warn["M"], "careful");
  EXPECT_EQ(warn["k"], "中文");
  EXPECT_EQ(warn["n"], 3);
  const auto err = nlohmann::ordered_json::parse(lines[1]);
  // Comparing dumps of ordered_json checks key order as well as values. The time is copied from
  // the entry itself because it changes on each run; the pattern below checks its form.
  EXPECT_EQ(err.dump(), nlohmann::ordered_json({{"L", "ERROR"},
                                                {"time", err["time"]},
                                                {"C", "unit/log_test.cpp:" + std::to_string(line)},
                                                {"M", "GenToken failed:"},
                                                {"error", "bad key"}})
                            .dump());
  EXPECT_TRUE(std::regex_match(err["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << err["time"];
}

TEST_F(LoggerTest, DebugModeAlsoWritesEveryLevelToStandardOutput) {
  ASSERT_TRUE(Init(Config("error"), "debug").ok());
  ::testing::internal::CaptureStdout();
  Debug("dbg");
  // Here too the logging call must follow immediately, since its line number is computed from this
  // one.
  const unsigned line = __LINE__ + 1;  // the entry below
  Error("boom", {Dur("cost", std::chrono::milliseconds(1500))});
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto console = Split(out, '\n');
  ASSERT_EQ(console.size(), 2u) << out;
  const auto dbg = Split(console[0], '\t');
  // Without fields an entry has four tab-separated parts: time, level, caller and message. Fields
  // add a fifth, as in the next entry.
  ASSERT_EQ(dbg.size(), 4u);
  EXPECT_EQ(dbg[1], "DEBUG");
  EXPECT_EQ(dbg[3], "dbg");
  const auto boom = Split(console[1], '\t');
  ASSERT_EQ(boom.size(), 5u);
  EXPECT_EQ(boom[1], "ERROR");
  EXPECT_EQ(boom[2], "unit/log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(boom[4], "{\"cost\": \"1.5s\"}");

  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);  // the file keeps its level
  EXPECT_EQ(nlohmann::json::parse(lines[0])["cost"], 1.5);
  // One entry carries the same time text to both outputs, so the two can be matched.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["time"], boom[0]);
}

TEST_F(LoggerTest, EntriesOutsideInitGoToStandardError) {
  ::testing::internal::CaptureStderr();
  Info("early", {Int("n", 1)});
  std::string err = ::testing::internal::GetCapturedStderr();
  auto parts = Split(err, '\t');
  ASSERT_EQ(parts.size(), 5u) << err;
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_EQ(parts[3], "early");
  // Splitting at tabs alone leaves the line's newline in the last part.
  EXPECT_EQ(parts[4], "{\"n\": 1}\n");

  // A failed Init leaves the logger as it was.
  Status st = Init(Config("loud"), "debug");
  EXPECT_EQ(st.message(), "unrecognized level: \"loud\"");
  LogConfig negative = Config("info");
  negative.max_size = -1;
  EXPECT_FALSE(Init(negative, "release").ok());

  // Init followed by Shutdown without an entry creates no file, which the last check of this test
  // relies on.
  ASSERT_TRUE(Init(Config("info"), "release").ok());
  Shutdown();
  ::testing::internal::CaptureStderr();
  Warn("late");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\tWARN\t"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "log" / "t.log"));  // nothing reached the file
}

TEST_F(LoggerTest, WriteErrorGoesToStandardErrorAndNextEntryRetries) {
  // The temporary stream closes at the end of the statement, leaving a plain file that blocks
  // creation of the folder. Init still succeeds, since the path is first needed when an entry is
  // written.
  std::ofstream(dir_ / "log") << "a file where the folder should be";
  ASSERT_TRUE(Init(Config("info"), "release").ok());
  ::testing::internal::CaptureStderr();
  Info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The first newline is also the last character, so exactly one line was written.
  ASSERT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  EXPECT_NE(err.find(" write error: "), std::string::npos) << err;
  EXPECT_EQ(err[10], 'T');  // it starts with the entry's time

  // Removing the obstacle is enough, with no new Init. The lost entry is not kept for later, so
  // the file holds one line.
  fs::remove(dir_ / "log");
  Info("kept");
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["M"], "kept");
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeAcrossReinit) {
  ASSERT_TRUE(Init(Config("info"), "release").ok());
  constexpr int kThreads = 4, kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        Info("entry", {Int("t", t), Int("i", i), Str("pad", std::string(100, 'x'))});
      }
    });
  }
  ASSERT_TRUE(Init(Config("info"), "release").ok());  // replaced while entries are written
  // Joining before Shutdown matters: an entry logged after it would go to standard error and be
  // missing from the count.
  for (auto& th : threads) th.join();
  Shutdown();
  // The two writers may each start the file; one may move the other's file aside as a rotated
  // copy. Every entry must still be in the folder, whole.
  std::vector<std::string> lines;
  for (const auto& f : fs::directory_iterator(dir_ / "log")) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // 4 threads with 300 entries each must give 1200 lines over all files; a torn line would make
  // the parse below throw.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  for (const auto& line : lines) ASSERT_EQ(nlohmann::json::parse(line)["M"], "entry");
}

}  // namespace
}  // namespace tw::log
