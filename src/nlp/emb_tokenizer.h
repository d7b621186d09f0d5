// The embedder's tokenizer: BERT's basic tokenizer followed by WordPiece against vocab.txt.
//
// Steps for one text: optional lower-casing, splitting at white space, punctuation characters
// split off as tokens of their own ("[UNK]", "[CLS]", "[SEP]" and "[MASK]" kept whole), WordPiece
// with "##" continuation pieces (a word longer than kMaxWordChars code points, or one that cannot
// be covered by vocabulary pieces, becomes "[UNK]"), then "[CLS]" in front and "[SEP]" at the end.
// Chinese characters are not split apart: the segmenter's words reach WordPiece whole.
//
// Thread safety: immutable after Load; Encode may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.h"

namespace tw::nlp {

// Words longer than this many code points become "[UNK]" without a WordPiece search.
inline constexpr size_t kMaxWordChars = 100;

class EmbTokenizer {
 public:
  // Builds a tokenizer from the vocabulary's lines (token i has id i). The vocabulary must hold
  // "[UNK]", "[CLS]" and "[SEP]". A repeated token keeps its first id.
  static Status FromVocab(std::vector<std::string> tokens, bool do_lower_case, EmbTokenizer* out);
  // Reads vocab.txt (one token a line, "\n" or "\r\n" line ends) and calls FromVocab.
  static Status Load(const std::string& vocab_path, bool do_lower_case, EmbTokenizer* out);

  // Replaces *ids with the token ids of text, "[CLS]" and "[SEP]" included. Fails with
  // "input sequence too long: N > M" when the count exceeds max_tokens; *ids is then unspecified.
  Status Encode(std::string_view text, size_t max_tokens, std::vector<int32_t>* ids) const;

  // The word pieces of text before ids are looked up (no "[CLS]"/"[SEP]"); for tests and tools.
  std::vector<std::string> Tokenize(std::string_view text) const;

  size_t vocab_size() const { return tokens_.size(); }
  const std::string& token(int32_t id) const { return tokens_[static_cast<size_t>(id)]; }
  int32_t cls_id() const { return cls_id_; }
  int32_t sep_id() const { return sep_id_; }

 private:
  // Appends the WordPiece ids (or "[UNK]") of one basic token, given as code points.
  void WordPiece(const std::u32string& word, std::vector<int32_t>* ids) const;
  // Splits text into basic tokens (white space, punctuation, special tokens, lower-casing).
  void BasicTokens(std::string_view text, std::vector<std::u32string>* words) const;
  int32_t Lookup(std::string_view piece) const;

  std::vector<std::string> tokens_;
  std::unordered_map<std::string, int32_t> ids_;
  bool do_lower_case_ = true;
  int32_t unk_id_ = -1;
  int32_t cls_id_ = -1;
  int32_t sep_id_ = -1;
};

// Unicode helpers of the tokenizer, exposed for tests.
bool EmbIsWhiteSpace(char32_t c);   // tab, LF, CR, and the Unicode space separators (Zs)
bool EmbIsPunctuation(char32_t c);  // ASCII punctuation and the Unicode categories P*
char32_t EmbToLower(char32_t c);    // simple (one code point) lower-case mapping

}  // namespace tw::nlp
