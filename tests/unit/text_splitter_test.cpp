#include "nlp/text_splitter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace tw::nlp {
namespace {

std::vector<std::string> SplitWith(int64_t chunk_size, int64_t chunk_overlap, std::string_view text) {
  TextSplitter splitter(chunk_size, chunk_overlap);
  std::vector<std::string> sections = {"left over from before"};
  Status st = splitter.Split(text, &sections);
  EXPECT_TRUE(st.ok()) << st.message();
  return sections;
}

struct SplitCase {
  const char* name;
  int64_t chunk_size;
  int64_t chunk_overlap;
  std::string text;
  std::vector<std::string> want;
};

// Each expectation is worked out by hand from the algorithm in text_splitter.h.
TEST(TextSplitter, Cases) {
  const SplitCase cases[] = {
      {"empty text", 10, 0, "", {}},
      {"only white space", 10, 2, " \n\n \t\n  ", {}},
      {"only white space, no separator but the empty one", 2, 0, "\t\t\t", {}},
      {"short text is one section", 100, 10, "短文本 short text", {"短文本 short text"}},
      {"merged sections are trimmed", 100, 0, "  hello\n", {"hello"}},
      {"Unicode white space is trimmed too", 100, 0, "\u3000\u3000正文\u3000", {"正文"}},
      // "\r\n\r\n" holds no "\n\n": the cut is at "\n" and the carriage returns stay inside.
      {"CRLF text is cut at line breaks", 9, 0, "一二三\r\n\r\n四五六\r\n七八\r\n",
       {"一二三", "四五六\r\n七八"}},
      {"LF text is cut at blank lines", 9, 0, "一二三\n\n四五六\n七八\n", {"一二三", "四五六\n七八"}},
      {"chunk size 0: every character alone", 0, 0, "ab 中\n\ne", {"a", "b", "中", "e"}},
      {"5+1+5 exceeds 10", 10, 0, "aaaaa bbbbb", {"aaaaa", "bbbbb"}},
      {"4+1+5 fits in 10", 10, 0, "aaaa bbbbb", {"aaaa bbbbb"}},
      {"overlap at spaces", 10, 4, "aa bb cc dd ee ff", {"aa bb cc", "cc dd ee", "ee ff"}},
      {"overlap at line breaks", 12, 5, "第一行\n第二行\n第三行\n第四行",
       {"第一行\n第二行\n第三行", "第三行\n第四行"}},
      {"overlap at blank lines", 10, 4, "段一\n\n段二\n\n段三\n\n段四",
       {"段一\n\n段二\n\n段三", "段三\n\n段四"}},
      {"overlap between characters", 4, 2, "一二三四五六", {"一二三四", "三四五六"}},
      {"a long paragraph is cut finer, short ones merge", 8, 0, "ab\n\ncdefghijkl mn\n\nop",
       {"ab", "cdefghij", "kl", "mn", "op"}},
      {"lengths are code points, not bytes", 3, 0, "😀😀 😀😀", {"😀😀", "😀😀"}},
      // The overlap keeps "bbbbb" and "ccccc" joins it: 11 > 10 by one separator.
      {"overlap as large as the chunk size", 10, 10, "aaaa bbbbb ccccc d",
       {"aaaa bbbbb", "bbbbb ccccc", "ccccc d"}},
      {"negative overlap keeps no overlap", 10, -1, "aa bb cc dd ee ff", {"aa bb cc", "dd ee ff"}},
      // Chunk size 1: single characters cannot be cut finer and are kept untrimmed.
      {"unsplittable pieces are not trimmed", 1, 0, "a\u3000b", {"a", "\u3000", "b"}},
      {"unsplittable white space is kept", 1, 0, "\t\t", {"\t", "\t"}},
      {"empty pieces vanish", 1, 0, " a", {"a"}},
      // Invalid bytes count one each; a valid character is never cut apart.
      {"invalid UTF-8", 2, 0, "\xff\xfe a\xe4\xb8", {"\xff\xfe", "a\xe4", "\xb8"}},
      {"invalid UTF-8 beside valid characters", 2, 0, "中\x80文", {"中\x80", "文"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitWith(c.chunk_size, c.chunk_overlap, c.text), c.want) << c.name;
  }
}

size_t CodePoints(std::string_view s) { return utf8::Decode(s).size(); }
size_t NonSpaceCodePoints(std::string_view s) {
  size_t n = 0;
  for (char32_t c : utf8::Decode(s)) n += !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x3000);
  return n;
}

// Over a longer mixed text (words of Han characters and Latin letters between spaces, line
// breaks, CRLF, blank lines and ideographic spaces): every section is trimmed, found in the text
// in document order, and at most one separator over the chunk size. Besides white space a
// section never holds more than chunk size characters: the embedder's token budget (a token
// takes at least one such character) relies on it.
TEST(TextSplitter, SectionsOfMixedTextKeepOrderAndBounds) {
  std::string text;
  uint32_t x = 12345;
  auto next = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  const char* const seps[] = {" ", " ", " ", "\n", "\n", "\r\n", "\n\n", "\u3000"};
  for (int i = 0; i < 600; ++i) {
    for (uint32_t k = 0, len = 1 + next(12); k < len; ++k) {
      if (next(4) == 0) {
        text += static_cast<char>('a' + next(26));
      } else {
        utf8::Append(0x4E00 + next(2000), &text);
      }
    }
    text += seps[next(8)];
  }
  const std::string white = " \t\r\n";
  size_t over_chunk = 0;
  for (const auto& [chunk, overlap] : {std::pair<int64_t, int64_t>{20, 10}, {30, 20}, {50, 5}}) {
    testing::internal::CaptureStderr();  // overlong sections under construction warn there
    const std::vector<std::string> sections = SplitWith(chunk, overlap, text);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(sections.size(), 100u);
    size_t from = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
      const std::string& s = sections[i];
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " section " << i << ": " << s);
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(white.find(s.front()), std::string::npos);
      EXPECT_EQ(white.find(s.back()), std::string::npos);
      EXPECT_NE(s.rfind("\u3000", 0), 0u);
      EXPECT_LE(CodePoints(s), static_cast<size_t>(chunk + 2));  // "\n\n" is the longest separator
      EXPECT_LE(NonSpaceCodePoints(s), static_cast<size_t>(chunk));
      over_chunk += CodePoints(s) > static_cast<size_t>(chunk);
      // An overlapping section starts before the previous one ends (even where it starts, when
      // the whole previous section is the overlap), never before it starts.
      const size_t at = text.find(s, from);
      ASSERT_NE(at, std::string::npos);
      from = at;
    }
  }
  EXPECT_GT(over_chunk, 0u);  // the text does reach sections one separator over the chunk size
}

TEST(TextSplitter, WarnsOnStandardErrorAboutAnOverlongSection) {
  // The section "bbbbb ccccc" (11) is still being built when "d" arrives.
  testing::internal::CaptureStderr();
  const std::time_t before = std::time(nullptr);
  SplitWith(10, 10, "aaaa bbbbb ccccc d");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::regex line(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) \[WARN\] created a chunk with size of 11, )"
      R"(which is longer then the specified 10\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, line)) << err;
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);

  // No warning while every section stays within the chunk size.
  testing::internal::CaptureStderr();
  SplitWith(10, 4, "aa bb cc dd ee ff");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TextSplitter, WarningLineUsesLocalTime) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "CST-8", 1);  // POSIX form: UTC+8 without the time-zone database
  tzset();
  // 2025-03-04 23:05:06 UTC is 07:05:06 the next day at UTC+8.
  EXPECT_EQ(ChunkSizeWarning(1741129506, 523, 500),
            "2025/03/05 07:05:06 [WARN] created a chunk with size of 523, which is longer then the "
            "specified 500\n");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TextSplitter, InitSplitterLogsAndKeepsTheSettings) {
  testing::internal::CaptureStderr();  // the logger writes there before it is set up
  std::unique_ptr<TextSplitter> splitter;
  Status st = InitSplitter(300, 60, &splitter);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok());
  ASSERT_NE(splitter, nullptr);
  EXPECT_EQ(splitter->chunk_size(), 300);
  EXPECT_EQ(splitter->chunk_overlap(), 60);
  EXPECT_NE(err.find("Loading split success... "), std::string::npos) << err;
}

}  // namespace
}  // namespace tw::nlp
