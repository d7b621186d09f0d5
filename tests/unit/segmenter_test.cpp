#include "nlp/segmenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "nlp/seg_data.h"

namespace tw::nlp {
namespace {

const SegData& Data() {
  const SegData* data = nullptr;
  Status st = LoadBuiltinSegData(&data);
  EXPECT_TRUE(st.ok()) << st.message();
  return *data;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

// A term no built-in word list holds; without help it is cut into pieces.
constexpr const char* kTerm = "云栖数智";
constexpr const char* kTermText = "云栖数智平台上线了";

TEST(SegmenterData, BuiltinBlobIsConsistent) {
  const SegData& d = Data();
  Status st = VerifySegData(d);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_GT(d.meta.word_count, 300000u);
  EXPECT_GT(d.stop_words.size(), 0u);
  // The HMM parameters in log space as the tables give them.
  EXPECT_DOUBLE_EQ(d.start[segfmt::kB], -0.26268660809250016);
  EXPECT_DOUBLE_EQ(d.trans[segfmt::kM][segfmt::kE], -0.33344856811948514);
  EXPECT_EQ(d.trans[segfmt::kB][segfmt::kS], -3.14e100);
}

TEST(SegmenterData, RejectsDamagedBlob) {
  std::span<const std::byte> blob = BuiltinSegBlob();
  // Copied into aligned storage; only the header and the table sizes are looked at.
  std::vector<uint64_t> copy(blob.size() / 8 + 1);
  std::memcpy(copy.data(), blob.data(), blob.size());
  auto bytes = std::as_writable_bytes(std::span(copy)).first(blob.size());
  SegData d;
  ASSERT_TRUE(ParseSegData(bytes, &d).ok());

  std::vector<uint64_t> bad = copy;
  std::memcpy(bad.data(), "XXXXXXXX", 8);
  EXPECT_FALSE(ParseSegData(std::as_bytes(std::span(bad)).first(blob.size()), &d).ok());
  Status truncated = ParseSegData(bytes.first(blob.size() / 2), &d);
  EXPECT_FALSE(truncated.ok());
  EXPECT_NE(truncated.message().find("segmenter data:"), std::string::npos);
}

class SegmenterTest : public ::testing::Test {
 protected:
  Segmenter seg_{Data()};
};

struct CutCase {
  const char* name;
  std::string text;
  std::string want;  // WordCutString
};

TEST_F(SegmenterTest, WordCutStringCases) {
  const CutCase cases[] = {
      {"empty", "", ""},
      {"only stop words", "啊，", ""},
      {"prose", "我来到北京清华大学", "来到 北京 清华大学"},
      {"capitals are lower-cased", "Hello World", "hello  world"},
      {"space between two words leaves two spaces", "北京 上海", "北京  上海"},
      {"ideographic space trims to an empty piece", "北京\u3000上海", "北京  上海"},
      {"ASCII run without dictionary words is one word", "Zxqv42", "zxqv42"},
      {"number with a decimal point", "价格3.14元", "价格 3.14 元"},
      {"dictionary word with capitals", "TWKB知识库", "twkb 知识库"},
      {"stop word only as a whole word", "的的的", ""},
      {"punctuation joined with white space is kept, trimmed", "北京， 上海", "北京 ， 上海"},
      {"invalid UTF-8 becomes U+FFFD", "\xff中文", "\xef\xbf\xbd 中文"},
  };
  for (const CutCase& c : cases) EXPECT_EQ(seg_.WordCutString(c.text), c.want) << c.name;
}

TEST_F(SegmenterTest, CutCoversTheLowerCasedText) {
  const char* texts[] = {"小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
                         "Tidewell 2.0 支持 HTTPS；价格 ￥3.50/月！",
                         "  多个   空格\t和\n换行  ", "ÀÉÎ Ωμέγα ＡＢＣ"};
  for (const char* t : texts) {
    std::vector<std::string> words = seg_.Cut(t);
    std::string all;
    for (const std::string& w : words) {
      EXPECT_FALSE(w.empty()) << t;
      all += w;
    }
    std::string lower;
    for (const char* p = t; *p; ++p) lower += (*p >= 'A' && *p <= 'Z') ? char(*p + 32) : *p;
    if (std::string(t) == "ÀÉÎ Ωμέγα ＡＢＣ")
      EXPECT_EQ(all, "àéî ωμέγα ａｂｃ");
    else
      EXPECT_EQ(all, lower) << t;
  }
  EXPECT_EQ(Joined(seg_.Cut("Zxqv42 与 3.14 元")), "zxqv42| |与| |3.14| |元");
}

// A lone character that only begins longer words ("e": no word "e", but words such as "e化")
// scores ln 0 = minus infinity, and so does every route before it; among equal scores the later
// end wins, so the text before it is cut into the longest words from the left.
TEST_F(SegmenterTest, LonePrefixCharacterScoresMinusInfinity) {
  EXPECT_EQ(Joined(seg_.Cut("不存在")), "不|存在");
  EXPECT_EQ(Joined(seg_.Cut("不存在e")), "不存|在|e");
  // A character no word begins with scores ln 1 and changes nothing.
  EXPECT_EQ(Joined(seg_.Cut("不存在～")), "不|存在|～");
}

TEST_F(SegmenterTest, PreviewKeepsStopWordsAndMatchesWordCutString) {
  CutPreview p = seg_.Preview("我们的知识库，Hello!");
  EXPECT_EQ(Joined(p.words), "我们|的|知识库|，|hello|!");
  EXPECT_EQ(p.cut, seg_.WordCutString("我们的知识库，Hello!"));
  EXPECT_EQ(p.cut, "知识库 hello");
}

TEST_F(SegmenterTest, AddedWordIsCutWholeUntilRemoved) {
  const std::string before = Joined(seg_.Cut(kTermText));
  ASSERT_EQ(before.find(std::string(kTerm) + "|"), std::string::npos) << before;
  const double total = seg_.total_freq();

  ASSERT_TRUE(seg_.AddDictWord(kTerm, 1000, "nz").ok());
  EXPECT_EQ(seg_.Cut(kTermText).front(), kTerm);
  EXPECT_EQ(seg_.total_freq(), total + 1000);
  ASSERT_TRUE(seg_.FindWord(kTerm).has_value());
  EXPECT_EQ(seg_.FindWord(kTerm)->pos, "nz");

  EXPECT_TRUE(seg_.RemoveDictWord(kTerm));
  EXPECT_EQ(Joined(seg_.Cut(kTermText)), before);
  EXPECT_EQ(seg_.total_freq(), total + 1000);  // removing never lowers the total
  EXPECT_FALSE(seg_.RemoveDictWord(kTerm));    // absent: nothing to do
}

TEST_F(SegmenterTest, WordsThatChangeNoCut) {
  const std::string before = Joined(seg_.Cut(kTermText));
  const double total = seg_.total_freq();
  struct Case {
    const char* name;
    std::string word;
    double freq;
  } cases[] = {{"frequency 0", kTerm, 0}, {"negative frequency", "云栖数", -5}, {"empty word", "", 100}};
  for (const Case& c : cases) {
    Status st = seg_.AddDictWord(c.word, c.freq, "nz");
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(Joined(seg_.Cut(kTermText)), before) << c.name;
    EXPECT_EQ(seg_.total_freq(), total) << c.name;
  }
  EXPECT_FALSE(seg_.FindWord("").has_value());
}

TEST_F(SegmenterTest, FrequencyThatIsNotFiniteIsRejected) {
  const double total = seg_.total_freq();
  for (double f : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(seg_.AddDictWord(kTerm, f, "nz").ok()) << f;
    EXPECT_FALSE(seg_.FindWord(kTerm).has_value());
  }
  EXPECT_EQ(seg_.total_freq(), total);
  EXPECT_EQ(seg_.WordCutString("我来到北京清华大学"), "来到 北京 清华大学");

  // A refused edit keeps the word it would have replaced.
  ASSERT_TRUE(seg_.AddDictWord(kTerm, 1000, "nz").ok());
  EXPECT_FALSE(seg_.ReplaceDictWord(kTerm, kTerm, std::numeric_limits<double>::quiet_NaN(), "nz").ok());
  ASSERT_TRUE(seg_.FindWord(kTerm).has_value());
  EXPECT_EQ(seg_.FindWord(kTerm)->freq, 1000);

  // A total that would overflow to infinity is refused too.
  constexpr double kMax = std::numeric_limits<double>::max();
  ASSERT_TRUE(seg_.AddDictWord("云栖甲乙", kMax, "nz").ok());
  EXPECT_FALSE(seg_.AddDictWord("云栖丙丁", kMax, "nz").ok());
  EXPECT_FALSE(seg_.FindWord("云栖丙丁").has_value());
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(SegmenterTest, OverlongWordsAreRefused) {
  const std::string longest = Repeat("鑫", kMaxWordCodePoints);
  const std::string over = Repeat("鑫", kMaxWordCodePoints + 1);
  const std::string huge = Repeat("鑫", 8000);
  EXPECT_TRUE(CheckDictWordLength(longest).ok());
  EXPECT_TRUE(CheckDictWordLength(Repeat("\xff", kMaxWordCodePoints)).ok());  // a byte counts one
  for (const std::string* w : {&over, &huge}) {
    Status st = seg_.AddDictWord(*w, 1000, "nz");
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(seg_.FindWord(*w).has_value());
  }
  Status st = seg_.AddDictWord(huge, 1000, "nz");
  EXPECT_EQ(st.message(), "AddDictWord: the word \"鑫鑫鑫鑫鑫鑫鑫鑫…\" has 8000 characters, more than 64");

  // An edit to an over-long word keeps the old one.
  ASSERT_TRUE(seg_.AddDictWord(longest, 1000, "nz").ok());
  EXPECT_FALSE(seg_.ReplaceDictWord(longest, huge, 1000, "nz").ok());
  EXPECT_TRUE(seg_.FindWord(longest).has_value());
  EXPECT_FALSE(seg_.FindWord(huge).has_value());
}

// Many long added words sharing their beginnings: each position of the cut walks the added
// words one character at a time and stops where none continues.
TEST_F(SegmenterTest, LongAddedWordsSharingPrefixes) {
  const std::string stem = Repeat("鑫", kMaxWordCodePoints - 1);
  const char* const ends[] = {"甲", "乙", "丙", "丁"};
  for (const char* e : ends) ASSERT_TRUE(seg_.AddDictWord(stem + e, 1000, "nz").ok());
  ASSERT_TRUE(seg_.AddDictWord(Repeat("鑫", 10), 1, "nz").ok());

  std::string text, want;
  for (int i = 0; i < 50; ++i) {
    const char* e = ends[i % 4];
    text += stem + e;
    want += (want.empty() ? "" : "|") + stem + e;
  }
  EXPECT_EQ(Joined(seg_.Cut(text)), want);

  // Removing words frees their part of the overlay; the rest still cut whole.
  EXPECT_TRUE(seg_.RemoveDictWord(stem + "甲"));
  EXPECT_TRUE(seg_.RemoveDictWord(stem + "乙"));
  EXPECT_EQ(Joined(seg_.Cut(stem + "丙" + stem + "丁")), stem + "丙|" + stem + "丁");
  EXPECT_NE(seg_.Cut(stem + "甲").front(), stem + "甲");
  ASSERT_TRUE(seg_.AddDictWord(stem + "甲", 1000, "nz").ok());  // reuses the freed nodes
  EXPECT_EQ(Joined(seg_.Cut(stem + "甲" + stem + "丙")), stem + "甲|" + stem + "丙");
  // The short word alone, once the long ones are gone.
  for (const char* e : ends) seg_.RemoveDictWord(stem + e);
  EXPECT_EQ(Joined(seg_.Cut(Repeat("鑫", 20))), Repeat("鑫", 10) + "|" + Repeat("鑫", 10));
}

TEST_F(SegmenterTest, BuiltinWordKeepsItsEntryAndCanBeRemoved) {
  const std::optional<DictEntry> builtin = seg_.FindWord("清华大学");
  ASSERT_TRUE(builtin.has_value());
  ASSERT_TRUE(seg_.AddDictWord("清华大学", 1, "x").ok());
  EXPECT_EQ(seg_.FindWord("清华大学")->freq, builtin->freq);
  EXPECT_EQ(seg_.FindWord("清华大学")->pos, builtin->pos);

  EXPECT_TRUE(seg_.RemoveDictWord("清华大学"));
  EXPECT_FALSE(seg_.FindWord("清华大学").has_value());
  EXPECT_NE(seg_.WordCutString("我来到北京清华大学"), "来到 北京 清华大学");

  // Added again (an edit of a user word): the new entry counts.
  ASSERT_TRUE(seg_.ReplaceDictWord("清华大学", "清华大学", 50, "nt").ok());
  EXPECT_EQ(seg_.FindWord("清华大学")->freq, 50);
  EXPECT_EQ(seg_.WordCutString("我来到北京清华大学"), "来到 北京 清华大学");
}

TEST_F(SegmenterTest, DictionaryKeysIgnoreAsciiCase) {
  ASSERT_TRUE(seg_.AddDictWord("TideWell知识", 1000, "nz").ok());
  EXPECT_TRUE(seg_.FindWord("tidewell知识").has_value());
  EXPECT_EQ(seg_.Cut("TIDEWELL知识库").front(), "tidewell知识");
  EXPECT_TRUE(seg_.RemoveDictWord("TIDEWELL知识"));
  EXPECT_FALSE(seg_.FindWord("tidewell知识").has_value());
}

TEST_F(SegmenterTest, StopWordChanges) {
  EXPECT_TRUE(seg_.IsStopWord("，"));
  EXPECT_TRUE(seg_.IsStopWord("的"));
  EXPECT_FALSE(seg_.IsStopWord(" "));
  EXPECT_FALSE(seg_.IsStopWord("\u3000"));
  EXPECT_FALSE(seg_.IsStopWord(":"));  // the colon is not in the list

  seg_.AddStopWord("北京");
  seg_.AddStopWord("Hello");  // compared with lower-cased words: never matches
  EXPECT_EQ(seg_.WordCutString("Hello北京大学生"), "hello 大学生");
  seg_.RemoveStopWord("北京");
  seg_.RemoveStopWord("的");  // from the built-in list
  EXPECT_EQ(seg_.WordCutString("北京的大学生"), "北京 的 大学生");
  seg_.RemoveStopWord("不在表里");  // absent: nothing happens
}

TEST_F(SegmenterTest, InstancesAreIndependent) {
  Segmenter other(Data());
  ASSERT_TRUE(seg_.AddDictWord(kTerm, 1000, "nz").ok());
  seg_.AddStopWord("平台");
  EXPECT_EQ(seg_.Cut(kTermText).front(), kTerm);
  EXPECT_NE(other.Cut(kTermText).front(), kTerm);
  EXPECT_FALSE(other.IsStopWord("平台"));
}

// Cuts running while words and stop words are added and removed: every cut sees the dictionary
// either before or after a change, never a mixture, and nothing crashes (run under TSan too).
TEST_F(SegmenterTest, ConcurrentCutsAndChanges) {
  const std::string without = seg_.WordCutString(kTermText);
  ASSERT_TRUE(seg_.AddDictWord(kTerm, 1000, "nz").ok());
  const std::string with = seg_.WordCutString(kTermText);
  ASSERT_TRUE(seg_.RemoveDictWord(kTerm));
  ASSERT_NE(with, without);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string got = seg_.WordCutString(kTermText);
        if (got != with && got != without) bad.fetch_add(1);
        const std::vector<std::string> words = seg_.Cut("我来到北京清华大学");
        if (words.size() != 4) bad.fetch_add(1);
        std::this_thread::yield();  // the lock prefers readers: leave the writer a gap
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(seg_.AddDictWord(kTerm, 1000, "nz").ok());
    seg_.AddStopWord("临时停用词" + std::to_string(i));
    EXPECT_TRUE(seg_.RemoveDictWord(kTerm));
    seg_.RemoveStopWord("临时停用词" + std::to_string(i));
    ASSERT_TRUE(seg_.ReplaceDictWord(kTerm, kTerm, 1000, "nz").ok());
    EXPECT_TRUE(seg_.RemoveDictWord(kTerm));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(seg_.WordCutString(kTermText), without);
}

TEST(InitSegmenter, BuildsAFreshSegmenterEachTime) {
  // The logger is not started here, so entries arrive on standard error.
  std::unique_ptr<Segmenter> a, b;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InitSegmenter(&a).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Loading the Chinese word segmentation dictionary success... "), std::string::npos) << err;
  ASSERT_TRUE(InitSegmenter(&b).ok());
  EXPECT_EQ(a->WordCutString("我来到北京清华大学"), "来到 北京 清华大学");
  // A change to one segmenter is not seen by another.
  ASSERT_TRUE(a->AddDictWord(kTerm, 1000, "nz").ok());
  a->AddStopWord("平台");
  EXPECT_EQ(a->Preview(kTermText).words.front(), kTerm);
  EXPECT_EQ(a->WordCutString("平台"), "");
  EXPECT_NE(b->Preview(kTermText).words.front(), kTerm);
  EXPECT_EQ(b->WordCutString("平台"), "平台");
}

}  // namespace
}  // namespace tw::nlp
