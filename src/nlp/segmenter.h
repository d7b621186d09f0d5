// The Chinese word segmenter: a word dictionary with the max-probability route, an HMM for runs
// the dictionary does not cover, and a set of stop words.
//
// Cutting (accurate mode with the HMM):
//   1. lower-case the text and take its characters;
//   2. for each position, the dictionary words starting there are its candidate ends (a position
//      without any gets itself);
//   3. from the back, keep for each position the end with the best ln f - ln total + score of
//      the rest (the later end on a tie);
//   4. walk the route; single characters gather into a pending run, which is flushed before each
//      longer word and at the end: one character as it is, a run that is itself a word character
//      by character, any other run through the HMM (seg_hmm.h).
// The words come out in text order and together cover the whole lower-cased text.
//
// Thread safety: every method may be called from any thread. Cuts hold the instance's lock
// shared, changes hold it exclusively, so a change applies to every cut that starts after the
// change returns. Start-up makes the server's one segmenter (InitSegmenter) and hands it on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/status.h"
#include "nlp/seg_data.h"
#include "nlp/seg_dict.h"

namespace tw::nlp {

// Longest dictionary word accepted, in code points: far above any real word, and it bounds the
// work a cut does per position for the words added since start-up.
inline constexpr size_t kMaxWordCodePoints = 64;

// OK when `word` is short enough to be a dictionary word (at most kMaxWordCodePoints code
// points); otherwise an error that says how long it is. AddDictWord and ReplaceDictWord refuse
// such words with the same error; callers that store words check first.
Status CheckDictWordLength(std::string_view word);

// The result of a cut preview: every word as cut (stop words included, in order) and the text
// WordCutString makes of the same cut.
struct CutPreview {
  std::vector<std::string> words;
  std::string cut;
};

class Segmenter {
 public:
  // Builds a segmenter over the built-in data: its dictionary and its stop-word list.
  // REQUIRES: `data` outlives the segmenter (the built-in data lives for the whole process).
  explicit Segmenter(const SegData& data);
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // The words of `t`, lower-cased, without stop words, each trimmed of white space, joined by
  // single spaces ("" when nothing is left). A kept word made only of white space leaves an
  // empty piece, so two words separated by a space come out separated by two spaces.
  std::string WordCutString(std::string_view t) const;
  // Every word of `t` as cut, stop words and white space included, in order.
  std::vector<std::string> Cut(std::string_view t) const;
  // Both of the above from one cut.
  CutPreview Preview(std::string_view t) const;

  // Adds the word (ASCII capitals lower-cased) unless it is already a word; a present word keeps
  // its entry. A word with frequency 0 or below is stored but never chosen, and does not change
  // the total frequency. An empty word changes nothing. Fails for a word longer than
  // kMaxWordCodePoints, and for a frequency that is not a finite number or that would make the
  // total frequency overflow; nothing changes then.
  Status AddDictWord(std::string_view word, double freq, std::string_view pos);
  // Whether AddDictWord would take the word and frequency now: the same checks, nothing changed.
  // Lets a caller refuse an entry before storing it anywhere else.
  Status CheckDictWord(std::string_view word, double freq) const;
  // Removes the word, built-in or added; returns whether it was there.
  bool RemoveDictWord(std::string_view word);
  // Replaces `old_word` by `word` in one step, so no cut sees neither (an edit of a user word).
  // Fails as AddDictWord does; on error nothing changes.
  Status ReplaceDictWord(std::string_view old_word, std::string_view word, double freq, std::string_view pos);
  // Puts / takes the exact text into / out of the stop-word set (no trimming, no lower-casing).
  void AddStopWord(std::string_view word);
  void RemoveStopWord(std::string_view word);

  // Lookups for tests and tools.
  std::optional<DictEntry> FindWord(std::string_view word) const;
  bool IsStopWord(std::string_view word) const;
  size_t stop_word_count() const;
  double total_freq() const;
  // Every dictionary word with its entry (slow; for tools).
  void ForEachWord(const std::function<void(std::string_view, const DictEntry&)>& fn) const;

 private:
  struct Scratch;
  struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Cuts `t` into the thread's scratch; REQUIRES: mu_ held (shared is enough).
  Scratch& CutLocked(std::string_view t) const;
  std::string JoinKept(const Scratch& s) const;
  // Refuses a frequency that is not finite or would make the total overflow. REQUIRES: mu_ held.
  Status CheckFreqLocked(std::string_view word, double freq) const;
  // REQUIRES: mu_ held; w not empty.
  bool IsStopLocked(std::string_view w) const;
  // REQUIRES: mu_ held exclusively.
  void MarkStopFilter(std::string_view w);
  void RebuildStopFilter();

  // Constant after construction.
  const SegData& data_;

  // Guarded by mu_: shared for cuts and lookups, exclusive for the change operations. It keeps
  // a cut from reading the dictionary or the stop words while a change rewrites them.
  mutable std::shared_mutex mu_;
  SegDictionary dict_;
  std::unordered_set<std::string, StrHash, std::equal_to<>> stop_words_;
  std::vector<uint64_t> stop_filter_;  // bit set over StopFilterHash of every stop word
};

// Parses the built-in data once for the process (later calls return the same result).
Status LoadBuiltinSegData(const SegData** data);

// Start-up step: builds a segmenter from the built-in data into *out and logs the outcome
// ("Loading the Chinese word segmentation dictionary success... " on success). The caller logs
// "init participle failed:" and ends start-up on error.
Status InitSegmenter(std::unique_ptr<Segmenter>* out);

}  // namespace tw::nlp
