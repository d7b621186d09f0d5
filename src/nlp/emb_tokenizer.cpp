/*
 * Turns text into vocabulary ids in two passes: BasicTokens cuts the decoded code points into
 * words, and WordPiece covers each word with the longest vocabulary entries it can find. Load
 * reads the vocabulary's lines and hands them to FromVocab, which builds the map that Lookup
 * searches; one of the two must have succeeded before text is encoded. Encode and Tokenize share
 * both passes and differ in the result: ids framed by those of "[CLS]" and "[SEP]", or the text of
 * the pieces.
 */
#include "nlp/emb_tokenizer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/utf8.h"

namespace tw::nlp {
namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t first;
  char32_t last;
};
// Only the code points first, first + step, first + 2 * step and so on up to last are mapped, each
// by adding delta. step is used as a divisor, so it must not be 0.
struct LowerRun {
  char32_t first;
  char32_t last;
  int step;
  int delta;
};
#include "nlp/emb_unicode_tables.inc"

// FromVocab insists on the first three only; "[MASK]" may be absent from a vocabulary, and then
// encodes as "[UNK]".
constexpr std::array<std::string_view, 4> kSpecialTokens = {"[UNK]", "[CLS]", "[SEP]", "[MASK]"};

bool IsSpecialToken(const std::u32string& word) {
  for (std::string_view s : kSpecialTokens) {
    if (word.size() == s.size() && std::equal(word.begin(), word.end(), s.begin())) return true;
  }
  return false;
}

}  // namespace

bool EmbIsWhiteSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\r': case U' ': case 0x00A0: case 0x1680: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool EmbIsPunctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;  // all ASCII punctuation, also $ + < = > ^ ` | ~ which Unicode calls symbols
  }
  // The binary search needs kPunctRanges sorted by first, without overlaps. upper_bound finds the
  // first range that starts after c, so only the range before it can hold c; if there is none
  // before it, c lies below the whole table.
  const auto* end = std::end(kPunctRanges);
  const auto* it = std::upper_bound(std::begin(kPunctRanges), end, c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kPunctRanges) && c <= (it - 1)->last;
}

char32_t EmbToLower(char32_t c) {
  if (c < 128) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  // The last run starting at or before c. With first 0x100, step 2 and delta 1, 0x100 becomes
  // 0x101, while 0x101 is off the step (1 % 2 != 0) and stays as it is.
  const LowerRun& r = *(it - 1);
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.step) != 0) return c;
  // Widened to a signed type first because delta may be negative.
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

Status EmbTokenizer::FromVocab(std::vector<std::string> tokens, bool do_lower_case,
                               EmbTokenizer* out) {
  // Built in a local object, so *out keeps its old contents when the vocabulary is refused.
  EmbTokenizer t;
  t.tokens_ = std::move(tokens);
  t.do_lower_case_ = do_lower_case;
  t.ids_.reserve(t.tokens_.size());
  for (size_t i = 0; i < t.tokens_.size(); ++i) {
    // emplace does nothing when the key exists, which is what keeps the first id of a repeated
    // token.
    t.ids_.emplace(t.tokens_[i], static_cast<int32_t>(i));
  }
  t.unk_id_ = t.Lookup("[UNK]");
  t.cls_id_ = t.Lookup("[CLS]");
  t.sep_id_ = t.Lookup("[SEP]");
  if (t.unk_id_ < 0 || t.cls_id_ < 0 || t.sep_id_ < 0) {
    return Status::Error("vocabulary lacks one of [UNK], [CLS], [SEP]");
  }
  *out = std::move(t);
  return Status::OK();
}

Status EmbTokenizer::Load(const std::string& vocab_path, bool do_lower_case, EmbTokenizer* out) {
  std::ifstream in(vocab_path, std::ios::binary);
  if (!in) return Status::Error("open " + vocab_path + " failed");
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are kept too: a token's id is its line's position, so dropping one would shift
    // every id after it.
    tokens.push_back(line);
  }
  // The loop also ends at a plain end of file; only bad() tells a read error from that.
  if (in.bad()) return Status::Error("read " + vocab_path + " failed");
  Status st = FromVocab(std::move(tokens), do_lower_case, out);
  if (!st.ok()) return Status::Error(vocab_path + ": " + st.message());
  return st;
}

// Returns the id, or -1 when the piece is not in the vocabulary.
int32_t EmbTokenizer::Lookup(std::string_view piece) const {
  // C++20 has no heterogeneous lookup for unordered_map without a custom hash; the pieces are
  // short, so the copy is cheap.
  auto it = ids_.find(std::string(piece));
  return it == ids_.end() ? -1 : it->second;
}

void EmbTokenizer::BasicTokens(std::string_view text, std::vector<std::u32string>* words) const {
  const std::u32string cps = utf8::Decode(text);
  std::u32string word;
  auto flush_word = [&]() {
    if (word.empty()) return;
    // Tested on the whole run between white space, before lower-casing and splitting: "[SEP]"
    // alone is kept, but "[SEP]." falls apart into "[", "sep", "]" and "." when lower-casing is
    // on.
    if (IsSpecialToken(word)) {
      words->push_back(word);  // kept whole and in its own letter case
    } else {
      std::u32string cur;
      for (char32_t c : word) {
        if (do_lower_case_) c = EmbToLower(c);
        if (EmbIsPunctuation(c)) {
          if (!cur.empty()) words->push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it is cleared before it is used
          // again.
          cur.clear();
          words->push_back(std::u32string(1, c));
        } else {
          cur.push_back(c);
        }
      }
      if (!cur.empty()) words->push_back(std::move(cur));
    }
    word.clear();
  };
  for (char32_t c : cps) {
    if (EmbIsWhiteSpace(c)) {
      flush_word();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no white space after it to trigger the flush.
  flush_word();
}

void EmbTokenizer::WordPiece(const std::u32string& word, std::vector<int32_t>* ids) const {
  // The search below tries every end for every start, so its cost climbs steeply with the word's
  // length; this bounds it.
  if (word.size() > kMaxWordChars) {
    ids->push_back(unk_id_);
    return;
  }
  // Marks where this word's ids begin, so a failure midway can take back its pieces without
  // touching earlier words.
  const size_t first_new = ids->size();
  std::string piece;
  size_t start = 0;
  while (start < word.size()) {
    // Longest part from `start` that is in the vocabulary ("##" in front after the first part).
    int32_t found = -1;
    // Greedy, with no going back: for "unable" and a vocabulary with "un" and "##able" but no
    // longer match, end shrinks from 6 to 2, then the search restarts at 2 and finds "##able".
    size_t end = word.size();
    for (; end > start; --end) {
      piece.assign(start > 0 ? "##" : "");
      for (size_t k = start; k < end; ++k) utf8::Append(word[k], &piece);
      found = Lookup(piece);
      if (found >= 0) break;
    }
    if (found < 0) {
      // One uncovered part makes the whole word a single "[UNK]", even if its front matched.
      ids->resize(first_new);
      ids->push_back(unk_id_);
      return;
    }
    ids->push_back(found);
    start = end;
  }
}

Status EmbTokenizer::Encode(std::string_view text, size_t max_tokens,
                            std::vector<int32_t>* ids) const {
  std::vector<std::u32string> words;
  BasicTokens(text, &words);
  ids->clear();
  ids->push_back(cls_id_);
  for (const auto& w : words) {
    // BasicTokens splits brackets off other words, so only a token it kept whole can match here.
    // WordPiece is bypassed, so such a token is never broken into pieces.
    if (IsSpecialToken(w)) {
      std::string s;
      for (char32_t c : w) utf8::Append(c, &s);
      const int32_t id = Lookup(s);
      ids->push_back(id >= 0 ? id : unk_id_);
    } else {
      WordPiece(w, ids);
    }
  }
  ids->push_back(sep_id_);
  // Checked after the whole text is encoded, so the message can give the full count, "[CLS]" and
  // "[SEP]" included.
  if (ids->size() > max_tokens) {
    return Status::Error("input sequence too long: " + std::to_string(ids->size()) + " > " +
                         std::to_string(max_tokens));
  }
  return Status::OK();
}

std::vector<std::string> EmbTokenizer::Tokenize(std::string_view text) const {
  std::vector<int32_t> ids;
  std::vector<std::u32string> words;
  BasicTokens(text, &words);
  std::vector<std::string> out;
  for (const auto& w : words) {
    // WordPiece appends, so the previous word's ids must go first.
    ids.clear();
    if (IsSpecialToken(w)) {
      std::string s;
      for (char32_t c : w) utf8::Append(c, &s);
      out.push_back(Lookup(s) >= 0 ? s : "[UNK]");
      continue;
    }
    WordPiece(w, &ids);
    for (int32_t id : ids) out.push_back(tokens_[static_cast<size_t>(id)]);
  }
  return out;
}

}  // namespace tw::nlp
