/*
 * Pins the exact text the log encoder produces, from single values up to whole lines. The first
 * tests check times, caller positions, durations and JSON strings on their own with tables of
 * inputs. The LogEncode fixture then combines such values in one set of fields and encodes it both
 * as a JSON file line and as a tab-separated console line. Expected strings are compared byte for
 * byte, so a change in spacing, key order or escaping fails here.
 */
#include "core/log_encoder.h"

#include <gtest/gtest.h>

namespace tw::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The 999 microseconds show that milliseconds are cut, not rounded: .123999 must print as .123,
// never .124.
const sys_time<nanoseconds> kWhen =
    sys_days{2024y / 5 / 1} + 2h + 20min + 30s + 123ms + 999us;  // 02:20:30.123999 UTC

TEST(LogTime, LocalFormWithOffsetOrZ) {
  EXPECT_EQ(FormatTime(kWhen, 8 * 3600), "2024-05-01T10:20:30.123+0800");
  EXPECT_EQ(FormatTime(kWhen, 0), "2024-05-01T02:20:30.123Z");
  // The offset is -19800 seconds, so 02:20:30 UTC moves back 5 h 30 min across midnight to
  // 20:50:30 on the day before.
  EXPECT_EQ(FormatTime(kWhen, -(5 * 3600 + 30 * 60)), "2024-04-30T20:50:30.123-0530");
  // The local zone's form has the same shape.
  const std::string local = FormatTime(system_clock::now());
  // 24 is the length of the shorter form, ending in Z; a numeric offset makes it 28. The assertion
  // also guards the indexing below.
  ASSERT_GE(local.size(), 24u);
  EXPECT_EQ(local[10], 'T');
  EXPECT_EQ(local[19], '.');
}

TEST(LogCaller, LastFolderAndFile) {
  EXPECT_EQ(CallerText("/srv/checkout/src/core/log.cpp", 12), "core/log.cpp:12");
  EXPECT_EQ(CallerText("core/log.cpp", 7), "core/log.cpp:7");
  EXPECT_EQ(CallerText("log.cpp", 3), "log.cpp:3");
}

TEST(LogDuration, GoTextAndSeconds) {
  struct Case {
    nanoseconds d;
    const char* text;
    const char* seconds;
  };
  // Each row gives one duration in both forms. For example, 1h + 2min + 3500ms is 3600 + 120 + 3.5
  // = 3723.5 seconds. The extremes keep all nine decimals in the text form but are rounded to 16
  // significant digits in the seconds form. The minimum matters on its own because its count has
  // no positive counterpart in 64 bits.
  const Case cases[] = {
      {0ns, "0s", "0"},
      {1ns, "1ns", "0.000000001"},
      {500ns, "500ns", "0.0000005"},
      {1000ns, "1\u00b5s", "0.000001"},
      {1234ns, "1.234\u00b5s", "0.000001234"},
      {1ms, "1ms", "0.001"},
      {1500us, "1.5ms", "0.0015"},
      {100ms, "100ms", "0.1"},
      {2300ms, "2.3s", "2.3"},
      {2s, "2s", "2"},
      {90s, "1m30s", "90"},
      {1h, "1h0m0s", "3600"},
      {1h + 2min + 3500ms, "1h2m3.5s", "3723.5"},
      {-1500ms, "-1.5s", "-1.5"},
      {-1ns, "-1ns", "-0.000000001"},
      {nanoseconds::max(), "2562047h47m16.854775807s", "9223372036.854776"},
      {nanoseconds::min(), "-2562047h47m16.854775808s", "-9223372036.854776"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(FormatDuration(tc.d), tc.text) << tc.d.count();
    EXPECT_EQ(DurationSeconds(tc.d), tc.seconds) << tc.d.count();
  }
}

TEST(LogJsonString, OnlyNeededEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\x08\x0c", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"/<>&\x7f", "\"/<>&\x7f\""},
      {"中文 \u2028 😀", "\"中文 \u2028 😀\""},
      {"bad\xff\xc3(", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(\""},          // invalid bytes become U+FFFD
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  for (const Case& tc : cases) {
    std::string out;
    AppendJsonString(&out, tc.in);
    EXPECT_EQ(out, tc.out);
  }
}

class LogEncode : public ::testing::Test {
 protected:
  // The first value contains a colon and a comma inside the string, so spacing added between JSON
  // tokens must not leak into text. The nested object covers arrays, null and non-ASCII text.
  std::vector<Field> fields_ = {
      Str("k", "v\"\\\n\x01:,"),
      Int("n", -5),
      Dur("cost", 1500us),
      Err("open x: no such file"),
      Json("obj", nlohmann::json{{"a", 1}, {"b", "中"}, {"c", {true, nullptr, 0.5}}}),
  };
  std::string time_ = FormatTime(kWhen, 8 * 3600);
};

TEST_F(LogEncode, FileLineExactBytes) {
  const EntryView e{Level::kError, time_, "core/x.cpp:12", "知识 \"quoted\"", &fields_};
  EXPECT_EQ(EncodeFileLine(e),
            "{\"L\":\"ERROR\",\"time\":\"2024-05-01T10:20:30.123+0800\",\"C\":\"core/x.cpp:12\","
            "\"M\":\"知识 \\\"quoted\\\"\",\"k\":\"v\\\"\\\\\\n\\u0001:,\",\"n\":-5,"
            "\"cost\":0.0015,\"error\":\"open x: no such file\","
            "\"obj\":{\"a\":1,\"b\":\"中\",\"c\":[true,null,0.5]}}\n");
  // Every line is valid JSON with its keys in order.
  const auto parsed = nlohmann::ordered_json::parse(EncodeFileLine(e));
  // ordered_json keeps keys in the order they were parsed, whereas plain nlohmann::json would sort
  // them and hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"L", "time", "C", "M", "k", "n", "cost", "error", "obj"}));
}

TEST_F(LogEncode, ConsoleLineExactBytes) {
  const EntryView e{Level::kInfo, time_, "core/x.cpp:12", "hello", &fields_};
  EXPECT_EQ(EncodeConsoleLine(e),
            "2024-05-01T10:20:30.123+0800\tINFO\tcore/x.cpp:12\thello\t"
            "{\"k\": \"v\\\"\\\\\\n\\u0001:,\", \"n\": -5, \"cost\": \"1.5ms\", "
            "\"error\": \"open x: no such file\", "
            "\"obj\": {\"a\": 1, \"b\": \"中\", \"c\": [true, null, 0.5]}}\n");
  // With an empty field list the console line ends after the message, with no trailing tab and no
  // empty braces.
  const std::vector<Field> none;
  const EntryView bare{Level::kWarn, time_, "core/x.cpp:13", "no fields", &none};
  EXPECT_EQ(EncodeConsoleLine(bare),
            "2024-05-01T10:20:30.123+0800\tWARN\tcore/x.cpp:13\tno fields\n");
  EXPECT_EQ(EncodeFileLine(bare),
            "{\"L\":\"WARN\",\"time\":\"2024-05-01T10:20:30.123+0800\",\"C\":\"core/x.cpp:13\","
            "\"M\":\"no fields\"}\n");
}

}  // namespace
}  // namespace tw::log
