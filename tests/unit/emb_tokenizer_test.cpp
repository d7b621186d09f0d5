#include "nlp/emb_tokenizer.h"

#include <gtest/gtest.h>

#include "emb_test_util.h"

namespace tw::nlp {
namespace {

using ::tw::nlp::testing::RealVocabPath;

EmbTokenizer SmallTokenizer(bool lower = true) {
  std::vector<std::string> vocab = {
      "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "un", "##aff", "##able", "aff", "able",
      "hello", "world", ",", "!", "?", "，", "。", "？", "“", "”", "知识库", "知", "##识", "##库",
      "问题", "a", "##a", "中", "国", "é", "ß", "$", "~", "##ing", "run", "unaffable"};
  EmbTokenizer t;
  EXPECT_TRUE(EmbTokenizer::FromVocab(vocab, lower, &t).ok());
  return t;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(EmbTokenizer, BasicSplittingAndWordPiece) {
  const EmbTokenizer tok = SmallTokenizer();
  struct Case {
    const char* text;
    const char* pieces;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      // longest match first: the whole word when the vocabulary has it
      {"unaffable", "unaffable"},
      {"unaffables", "[UNK]"},  // no "##s" piece: the whole word is unknown
      {"unaff", "un ##aff"},
      {"running", "[UNK]"},
      {"HeLLo World!", "hello world !"},
      {"hello,world", "hello , world"},
      // Unicode punctuation splits off; Chinese words stay whole for WordPiece
      {"知识库，问题？", "知识库 ， 问题 ？"},
      {"知识", "知 ##识"},
      {"“知识库”。", "“ 知识库 ” 。"},
      // every Unicode space separator splits (ideographic space, no-break space, em space)
      {"中\u3000国\u00a0知识库\u2003问题", "中 国 知识库 问题"},
      // ASCII symbols count as punctuation, Unicode symbols do not
      {"a$a~a", "a $ a ~ a"},
      {"a+a", "a [UNK] a"},
      {"aaaa", "a ##a ##a ##a"},
      // special tokens are kept whole (and not lower-cased); other bracketed words are split
      {"[CLS] [unk]", "[CLS] [UNK] [UNK] [UNK]"},
      {"[MASK] [SEP]", "[MASK] [SEP]"},
      // lower-casing reaches beyond ASCII
      {"É", "é"},
      {"ẞ", "ß"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(tok.Tokenize(c.text)), c.pieces) << "text: " << c.text;
  }
}

TEST(EmbTokenizer, SpecialTokenFollowedByTextIsOneWord) {
  // "[MASK]hello" is not a special token: it splits at the brackets into [ mask ] hello, none
  // of which the small vocabulary has except hello.
  const EmbTokenizer tok = SmallTokenizer();
  std::vector<std::string> pieces = tok.Tokenize("[MASK]hello");
  EXPECT_EQ(Join(pieces), "[UNK] [UNK] [UNK] hello");
}

TEST(EmbTokenizer, LowerCaseOffKeepsCase) {
  const EmbTokenizer tok = SmallTokenizer(false);
  EXPECT_EQ(Join(tok.Tokenize("Hello hello")), "[UNK] hello");
}

TEST(EmbTokenizer, WordLengthLimitIsHundredCodePoints) {
  const EmbTokenizer tok = SmallTokenizer();
  const std::string a100 = std::string(100, 'a');
  EXPECT_EQ(tok.Tokenize(a100).size(), 100u);  // a ##a ... covered by pieces
  EXPECT_EQ(Join(tok.Tokenize(a100 + "a")), "[UNK]");
  // The limit counts code points, not bytes: 100 three-byte characters still qualify.
  std::string zh = "知";
  for (int i = 0; i < 99; ++i) zh += "识";
  EXPECT_EQ(tok.Tokenize(zh).size(), 100u);  // 知 ##识 ##识 ...
  EXPECT_EQ(Join(tok.Tokenize(zh + "识")), "[UNK]");
}

TEST(EmbTokenizer, EncodeAddsClsSepAndEnforcesMaximum) {
  const EmbTokenizer tok = SmallTokenizer();
  std::vector<int32_t> ids;
  ASSERT_TRUE(tok.Encode("hello world", 4, &ids).ok());
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 10, 11, 3}));
  ASSERT_TRUE(tok.Encode("", 2, &ids).ok());
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 3}));

  Status st = tok.Encode("hello world !", 4, &ids);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "input sequence too long: 5 > 4");
}

TEST(EmbTokenizer, VocabularyNeedsSpecialTokens) {
  EmbTokenizer t;
  Status st = EmbTokenizer::FromVocab({"[PAD]", "[CLS]", "[SEP]"}, true, &t);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("[UNK]"), std::string::npos);
}

TEST(EmbTokenizer, UnicodeHelpers) {
  for (char32_t c : {U'!', U'/', U'@', U'[', U'`', U'{', U'~', U'，', U'。', U'、', U'《', U'》', U'—',
                     U'…', U'·', U'¿', U'\u2010', U'\uff1f', U'\u300c'}) {
    EXPECT_TRUE(EmbIsPunctuation(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'0', U'知', U' ', U'\u00a9' /* © is a symbol */, U'\uff0b' /* ＋ */,
                     U'\u2044' /* fraction slash */}) {
    EXPECT_FALSE(EmbIsPunctuation(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u00a0', U'\u2000', U'\u200a', U'\u3000'}) {
    EXPECT_TRUE(EmbIsWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_FALSE(EmbIsWhiteSpace(U'\u200b'));  // zero-width space is a format character
  EXPECT_EQ(EmbToLower(U'A'), U'a');
  EXPECT_EQ(EmbToLower(U'Ä'), U'ä');
  EXPECT_EQ(EmbToLower(U'Σ'), U'σ');
  EXPECT_EQ(EmbToLower(U'Д'), U'д');
  EXPECT_EQ(EmbToLower(U'Ａ'), U'ａ');
  EXPECT_EQ(EmbToLower(U'Ā'), U'ā');  // Latin Extended-A alternates upper/lower
  EXPECT_EQ(EmbToLower(U'ā'), U'ā');
  EXPECT_EQ(EmbToLower(U'知'), U'知');
}

TEST(EmbTokenizer, RealChineseVocabulary) {
  const auto path = RealVocabPath();
  EmbTokenizer tok;
  ASSERT_TRUE(EmbTokenizer::Load(path.string(), true, &tok).ok());
  EXPECT_EQ(tok.vocab_size(), 21128u);
  EXPECT_EQ(tok.cls_id(), 101);
  EXPECT_EQ(tok.sep_id(), 102);
  // Segmenter output: words separated by spaces; the vocabulary holds single characters and
  // "##" continuations of them, so a word becomes its characters.
  EXPECT_EQ(Join(tok.Tokenize("知识库 管理 系统 ， BERT 模型")),
            "知 ##识 ##库 管 ##理 系 ##统 ， be ##rt 模 ##型");
  std::vector<int32_t> ids;
  ASSERT_TRUE(tok.Encode("知识库", 512, &ids).ok());
  EXPECT_EQ(ids, (std::vector<int32_t>{101, 4761, 19456, 15474, 102}));
}

}  // namespace
}  // namespace tw::nlp
