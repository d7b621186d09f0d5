/*
 * Turns text into words by dictionary route plus HMM and lets the dictionary and stop words be
 * edited while other threads cut. A cut decodes the text, computes the best route, gathers
 * neighbouring single characters into runs and passes the unresolved runs to the HMM; the
 * resulting spans are then copied out as a list or joined without stop words. Cuts and lookups
 * hold mu_ shared while edits hold it exclusively, and the methods ending in Locked expect the
 * caller to hold it already. Cut buffers belong to the thread, so results must be copied out
 * before that thread cuts again.
 */
#include "nlp/segmenter.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "core/utf8.h"
#include "nlp/seg_hmm.h"

namespace tw::nlp {
namespace {

// A thread keeps its cut buffers between calls; after a text larger than this they are freed
// so that one huge text does not pin memory on every connection thread.
constexpr size_t kKeepScratchBytes = size_t{1} << 20;

constexpr uint32_t kNoRun = std::numeric_limits<uint32_t>::max();

// The stop-word filter: a bit per hash of (length, first bytes, last byte). A word whose bit is
// clear is no stop word, which spares most words the hash-set lookup.
constexpr size_t kStopFilterBits = size_t{1} << 16;

// The word must not be empty, because back() is read. Words shorter than four bytes mix in what
// they have. Collisions are harmless: they cost one set lookup.
inline uint32_t StopFilterHash(std::string_view w) {
  uint32_t h = static_cast<uint32_t>(w.size()) * 0x9E3779B1u;
  const size_t k = w.size() < 4 ? w.size() : 4;
  for (size_t i = 0; i < k; ++i) h = (h ^ static_cast<unsigned char>(w[i])) * 0x01000193u;
  h = (h ^ static_cast<unsigned char>(w.back())) * 0x01000193u;
  return (h ^ (h >> 16)) & (kStopFilterBits - 1);
}

std::u32string KeyOf(std::string_view word) {
  std::u32string key;
  for (size_t i = 0; i < word.size();) {
    char32_t c = utf8::DecodeNext(word, &i);
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    key.push_back(c);
  }
  return key;
}

// Code points of `word` as the dictionary counts them (an invalid byte counts as one).
size_t WordLength(std::string_view word) {
  size_t n = 0;
  for (size_t i = 0; i < word.size(); ++n) utf8::DecodeNext(word, &i);
  return n;
}

}  // namespace

Status CheckDictWordLength(std::string_view word) {
  const size_t n = WordLength(word);
  if (n <= kMaxWordCodePoints) return Status::OK();
  // Quote only the beginning: the word itself may be thousands of characters.
  size_t end = 0;
  // There is no end-of-word test here: a refused word must have at least eight characters, so
  // kMaxWordCodePoints may not drop below 7.
  for (size_t k = 0; k < 8; ++k) utf8::DecodeNext(word, &end);
  return Status::Error("AddDictWord: the word \"" + std::string(word.substr(0, end)) + "…\" has " +
                       std::to_string(n) + " characters, more than " + std::to_string(kMaxWordCodePoints));
}

struct Segmenter::Scratch {
  seg::DecodedText text;
  std::vector<int32_t> route;
  std::vector<double> score;
  seg::HmmScratch hmm;
  std::vector<seg::WordSpan> words;

  void ReleaseIfLarge() {
    // Decode sizes `lower` at three bytes per input byte, so a text of 349,526 bytes (1,048,578
    // reserved) already passes the limit. The spans and text are gone afterwards, so callers build
    // their result first.
    if (text.lower.capacity() > kKeepScratchBytes) *this = Scratch{};
  }
};

Segmenter::Segmenter(const SegData& data) : data_(data), dict_(data) {
  std::string_view list = data.stop_words;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // A last line without a newline consumes the rest of the list, which ends the loop.
    list.remove_prefix(nl == std::string_view::npos ? list.size() : nl + 1);
    line = seg::TrimSpace(line);
    if (!line.empty()) stop_words_.emplace(line);
  }
  RebuildStopFilter();
}

void Segmenter::RebuildStopFilter() {
  stop_filter_.assign(kStopFilterBits / 64, 0);
  for (const std::string& w : stop_words_) MarkStopFilter(w);
}

void Segmenter::MarkStopFilter(std::string_view w) {
  if (w.empty()) return;
  const uint32_t h = StopFilterHash(w);
  // The upper bits pick the 64-bit group and the low six the bit in it: hash 130 is bit 2 of group
  // 2.
  stop_filter_[h >> 6] |= uint64_t{1} << (h & 63);
}

// A clear bit is conclusive only while each non-empty stop word has its bit marked. A set bit may
// come from another word, so the set decides. `w` must not be empty.
bool Segmenter::IsStopLocked(std::string_view w) const {
  const uint32_t h = StopFilterHash(w);
  if (!(stop_filter_[h >> 6] >> (h & 63) & 1)) return false;
  return stop_words_.contains(w);
}

// The buffers are static per thread, hence shared by all Segmenter objects used on it; the
// returned reference holds this cut only until the next one.
Segmenter::Scratch& Segmenter::CutLocked(std::string_view t) const {
  static thread_local Scratch s;
  seg::Decode(data_, t, &s.text);
  dict_.ComputeRoute(s.text, &s.route, &s.score);
  s.words.clear();
  const uint32_t n = static_cast<uint32_t>(s.text.size());

  // A pending run of single characters: one as it is; a run that is a word with a frequency
  // other than 0 character by character; anything else through the HMM.
  auto flush = [&](uint32_t a, uint32_t b) {
    if (a == kNoRun) return;
    if (b - a == 1) {
      s.words.emplace_back(a, b);
      return;
    }
    // The decoded characters are already lower-cased, so they serve as the key without KeyOf.
    const std::optional<double> f = dict_.Freq(std::u32string_view(s.text.cps.data() + a, b - a));
    if (f && *f != 0) {
      for (uint32_t i = a; i < b; ++i) s.words.emplace_back(i, i + 1);
    } else {
      seg::HmmCut(data_, s.text, a, b, &s.hmm, &s.words);
    }
  };
  uint32_t run = kNoRun;
  for (uint32_t x = 0; x < n;) {
    // route[x] is inclusive, hence e + 1 below. With route {0, 1, 3, 3}, positions 0 and 1 form a
    // pending run; at x = 2 the run [0, 2) is flushed, then the word [2, 4) is added.
    const uint32_t e = static_cast<uint32_t>(s.route[x]);
    if (e == x) {
      if (run == kNoRun) run = x;
      ++x;
      continue;
    }
    // Flushing before the longer word is added keeps the spans in text order.
    flush(run, x);
    run = kNoRun;
    s.words.emplace_back(x, e + 1);
    x = e + 1;
  }
  flush(run, n);
  return s;
}

std::string Segmenter::JoinKept(const Scratch& s) const {
  std::string out;
  out.reserve(s.text.offsets[s.text.size()]);
  bool first = true;
  for (const seg::WordSpan& w : s.words) {
    const std::string_view word = s.text.Slice(w.first, w.second);
    // The stop check sees the word untrimmed. A white-space word that passes it adds a separator
    // and an empty piece, so "a", " ", "b" join with two spaces.
    if (word.empty() || IsStopLocked(word)) continue;
    if (!first) out.push_back(' ');
    first = false;
    out.append(seg::TrimSpace(word));
  }
  return out;
}

std::string Segmenter::WordCutString(std::string_view t) const {
  std::shared_lock lock(mu_);
  Scratch& s = CutLocked(t);
  std::string out = JoinKept(s);
  s.ReleaseIfLarge();
  return out;
}

std::vector<std::string> Segmenter::Cut(std::string_view t) const {
  std::shared_lock lock(mu_);
  Scratch& s = CutLocked(t);
  std::vector<std::string> words;
  words.reserve(s.words.size());
  for (const seg::WordSpan& w : s.words) words.emplace_back(s.text.Slice(w.first, w.second));
  s.ReleaseIfLarge();
  return words;
}

CutPreview Segmenter::Preview(std::string_view t) const {
  std::shared_lock lock(mu_);
  Scratch& s = CutLocked(t);
  CutPreview p;
  p.words.reserve(s.words.size());
  for (const seg::WordSpan& w : s.words) p.words.emplace_back(s.text.Slice(w.first, w.second));
  // Both results come from one cut under one lock, so they agree; `words` still contains the stop
  // words that `cut` drops.
  p.cut = JoinKept(s);
  s.ReleaseIfLarge();
  return p;
}

Status Segmenter::CheckFreqLocked(std::string_view word, double freq) const {
  if (!std::isfinite(freq))
    return Status::Error("AddDictWord: frequency of \"" + std::string(word) + "\" is not a finite number");
  // Zero and negative frequencies pass, as they do not raise the total.
  if (freq > 0 && !std::isfinite(dict_.total_freq() + freq))
    return Status::Error("AddDictWord: frequency of \"" + std::string(word) + "\" is too large");
  return Status::OK();
}

Status Segmenter::CheckDictWord(std::string_view word, double freq) const {
  if (Status st = CheckDictWordLength(word); !st.ok()) return st;
  std::shared_lock lock(mu_);
  return CheckFreqLocked(word, freq);
}

Status Segmenter::AddDictWord(std::string_view word, double freq, std::string_view pos) {
  if (Status st = CheckDictWordLength(word); !st.ok()) return st;
  std::unique_lock lock(mu_);
  Status st = CheckFreqLocked(word, freq);
  // The lock is held from the check to here, so the total cannot grow in between. A word that
  // already exists keeps its entry, and the status is still OK.
  if (st.ok()) dict_.Add(KeyOf(word), freq, pos);
  return st;
}

bool Segmenter::RemoveDictWord(std::string_view word) {
  std::unique_lock lock(mu_);
  return dict_.Remove(KeyOf(word));
}

Status Segmenter::ReplaceDictWord(std::string_view old_word, std::string_view word, double freq,
                                  std::string_view pos) {
  if (Status st = CheckDictWordLength(word); !st.ok()) return st;
  std::unique_lock lock(mu_);
  Status st = CheckFreqLocked(word, freq);  // refused before anything changes
  if (!st.ok()) return st;
  // Removing first matters when both words give the same key: Add would otherwise find it present
  // and keep the old entry. Removal leaves the total unchanged, so the check above still holds. A
  // missing old word does not stop the add.
  dict_.Remove(KeyOf(old_word));
  dict_.Add(KeyOf(word), freq, pos);
  return st;
}

void Segmenter::AddStopWord(std::string_view word) {
  std::unique_lock lock(mu_);
  stop_words_.emplace(word);
  MarkStopFilter(word);
}

void Segmenter::RemoveStopWord(std::string_view word) {
  std::unique_lock lock(mu_);
  if (auto it = stop_words_.find(word); it != stop_words_.end()) {
    stop_words_.erase(it);
    // Another stop word may share the removed word's bit, so it cannot simply be cleared.
    RebuildStopFilter();
  }
}

std::optional<DictEntry> Segmenter::FindWord(std::string_view word) const {
  std::shared_lock lock(mu_);
  return dict_.Find(KeyOf(word));
}

bool Segmenter::IsStopWord(std::string_view word) const {
  std::shared_lock lock(mu_);
  return !word.empty() && IsStopLocked(word);
}

size_t Segmenter::stop_word_count() const {
  std::shared_lock lock(mu_);
  return stop_words_.size();
}

double Segmenter::total_freq() const {
  std::shared_lock lock(mu_);
  return dict_.total_freq();
}

// `fn` runs with mu_ held and must not call back into methods that lock it. The view it receives
// points into a reused buffer and lasts for that call only.
void Segmenter::ForEachWord(const std::function<void(std::string_view, const DictEntry&)>& fn) const {
  std::shared_lock lock(mu_);
  std::string text;
  dict_.ForEachWord([&](std::u32string_view key, const DictEntry& e) {
    text.clear();
    for (char32_t c : key) utf8::Append(c, &text);
    fn(text, e);
  });
}

Status LoadBuiltinSegData(const SegData** data) {
  static SegData parsed;
  // Static initialisation parses the blob once, even with concurrent first callers; a failure is
  // kept and returned on later calls too.
  static const Status status = ParseSegData(BuiltinSegBlob(), &parsed);
  *data = status.ok() ? &parsed : nullptr;
  return status;
}

}  // namespace tw::nlp
