// segdata_build: converts the word list, the HMM tables, the stop words and the lower-case map
// into the segmenter's data blob (layout in src/nlp/seg_format.h).
//
//   segdata_build DICT HMM_TSV STOPWORDS_TXT LOWER_TSV OUT_BLOB
//
// DICT is a word-frequency list ("word freq pos" a line). The loading rules applied here are the
// segmenter's own: split at single spaces and trim each field; skip a line without a frequency,
// with a frequency that is not a finite number, or one below 2; a one-character word gets
// frequency 2; ASCII capitals of the key become lower case; the first entry of a key wins.
// The trie is built here, once, so the program only points at it when it starts.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nlp/seg_format.h"

namespace fmt = tw::nlp::segfmt;

namespace {

// Exits with status 1. Being noreturn, it lets StateIndex end on a call to it without a return
// value.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "segdata_build: " << what << "\n";
  std::exit(1);
}

// Decodes UTF-8; returns false on malformed input.
bool DecodeUtf8(std::string_view s, std::u32string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut off at the end fails
    // instead of reading past s.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
      cp = (cp << 6) | (cc & 0x3F);
    }
    out->push_back(cp);
    i += n;
  }
  return true;
}

// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseDouble(std::string_view s, double* v) {
  if (s.empty()) return false;
  // strtod needs a terminated string, which a view into a line is not.
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(tmp.c_str(), &end);
  // The end check refuses "12x"; isfinite refuses "inf" and "nan", which strtod accepts. errno is
  // cleared above because strtod does not reset it on success.
  if (end != tmp.c_str() + tmp.size() || errno == ERANGE || !std::isfinite(d)) return false;
  *v = d;
  return true;
}

// One accepted dictionary entry: key is lower-cased (ASCII only) and not empty, freq is finite and
// at least 2, pos may be empty.
struct Word {
  std::u32string key;
  double freq;
  std::string pos;
};

// Gives one field more than there are tabs, empty ones included, so even an empty line has an
// f[0].
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t p = line.find('\t', start);
    f.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return f;
}

int StateIndex(const std::string& s) {
  if (s == "B") return fmt::kB;
  if (s == "E") return fmt::kE;
  if (s == "M") return fmt::kM;
  if (s == "S") return fmt::kS;
  Die("unknown HMM state " + s);
}

// Double-array construction over character ids.
class TrieBuilder {
 public:
  // Labels run from 1 to ids - 1. Slot 0 is the root and is taken at once, so it is never offered
  // as a child's place.
  explicit TrieBuilder(uint32_t ids) : ids_(ids) {
    Grow(1 << 16);
    Use(0);
  }

  // `words` sorted by key, keys unique and non-empty.
  void Build(const std::vector<Word>& words, const std::vector<uint32_t>& id_of_word_chars_flat,
             const std::vector<size_t>& offsets) {
    // The arguments are only borrowed, for the length of this call.
    words_ = &words;
    ids_flat_ = &id_of_word_chars_flat;
    offsets_ = &offsets;
    Node(0, 0, words.size(), 0);
    // Pad so that base + id never leaves the array.
    size_t need = static_cast<size_t>(max_base_) + ids_ + 1;
    if (slots_.size() < need) Grow(need);
    // Doubling in Grow leaves a tail of free slots, which is cut here. Only the three output
    // arrays shrink, not the search lists, so a builder serves a single Build.
    size_t last = 0;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) last = i;
    size_t final_size = std::max(last + 1, need);
    slots_.resize(final_size);
    freq_.resize(final_size);
    pos_.resize(final_size);
  }

  // slots_, freq_ and pos_ run in parallel, one entry per slot. pos_ indexes pos_names_ and has
  // meaning only where a word ends, since 0 is also its default.
  std::vector<fmt::TrieSlot> slots_;
  std::vector<double> freq_;
  std::vector<uint8_t> pos_;
  std::vector<std::string> pos_names_;

 private:
  uint32_t Label(size_t w, size_t depth) const { return (*ids_flat_)[(*offsets_)[w] + depth]; }
  size_t Len(size_t w) const { return (*words_)[w].key.size(); }

  void Grow(size_t n) {
    size_t old = slots_.size();
    if (n <= old) return;
    // logf stays HUGE_VAL unless a word ends at the slot; the log of a finite frequency cannot
    // equal it. A check of -1 names no parent.
    slots_.resize(n, fmt::TrieSlot{0, -1, HUGE_VAL});
    freq_.resize(n, 0.0);
    pos_.resize(n, 0);
    used_.resize(n, 0);
    fails_.resize(n, 0);
    linked_.resize(n, 1);
    prev_.resize(n);
    next_.resize(n);
    // The new slots are chained in rising order behind the old tail: growing from 4 to 8 with tail
    // 3 links 3 to 4 and makes 7 the tail.
    for (size_t i = old; i < n; ++i) {
      prev_[i] = i == old ? search_tail_ : static_cast<int64_t>(i) - 1;
      next_[i] = i + 1 == n ? -1 : static_cast<int64_t>(i) + 1;
    }
    if (search_tail_ >= 0) next_[search_tail_] = static_cast<int64_t>(old);
    else search_head_ = static_cast<int64_t>(old);
    search_tail_ = static_cast<int64_t>(n) - 1;
  }

  uint8_t PosIndex(const std::string& pos) {
    auto it = pos_index_.find(pos);
    if (it != pos_index_.end()) return it->second;
    // With at most 255 names the highest index is 254, which fits the uint8_t stored per slot.
    if (pos_names_.size() >= 255) Die("more than 255 part-of-speech tags");
    pos_names_.push_back(pos);
    uint8_t idx = static_cast<uint8_t>(pos_names_.size() - 1);
    pos_index_[pos] = idx;
    return idx;
  }

  // First fit over a linked list of free slots. A free slot that has failed as the place of a
  // node's first child many times leaves the search list (it stays free for later labels), which
  // keeps the search from rescanning a crowded region for every node.
  int32_t FindBase(const std::vector<uint32_t>& labels) {
    // labels is ascending and not empty; pos is the place tried for labels[0]. The result b has b
    // + label free for every label.
    for (int64_t pos = search_head_;; pos = next_[pos]) {
      if (pos < 0) {  // ran off the end: grow and continue with the new free slots
        pos = static_cast<int64_t>(used_.size());
        Grow(used_.size() * 2);
        continue;
      }
      // Keeps every b + label inside the arrays. One doubling is enough: ids_ + 1 is at most
      // 65536, by the limit in main, and the arrays start at that size.
      if (static_cast<size_t>(pos) + ids_ + 1 >= used_.size()) Grow(used_.size() * 2);
      // Keeps the base at 1 or more, so 0 remains the mark of a slot without children. With a
      // first label of 5, slot 5 is passed over and slot 6 gives base 1.
      if (static_cast<uint64_t>(pos) <= labels[0]) continue;
      size_t b = static_cast<size_t>(pos) - labels[0];
      bool ok = true;
      // The first label needs no test, since listed slots are free. For labels 3 and 7 at pos 10,
      // b is 7 and only slot 14 is checked.
      for (size_t i = 1; i < labels.size() && ok; ++i) ok = !used_[b + labels[i]];
      if (ok) return static_cast<int32_t>(b);
      // Unlink leaves next_[pos] as it was, so the loop can still step on from the removed slot.
      if (++fails_[pos] >= kMaxFails) Unlink(pos);
    }
  }

  void Use(size_t slot) {
    used_[slot] = 1;
    Unlink(static_cast<int64_t>(slot));
  }

  void Unlink(int64_t slot) {
    // A slot dropped by FindBase can be taken later through Use. Without this test the second
    // removal would write its outdated neighbours back into the list.
    if (!linked_[slot]) return;
    linked_[slot] = 0;
    int64_t p = prev_[slot], n = next_[slot];
    if (p >= 0) next_[p] = n; else search_head_ = n;
    if (n >= 0) prev_[n] = p; else search_tail_ = p;
  }

  // Words lo to hi (hi excluded) share their first depth characters, and slot stands for that
  // prefix. Recursion goes one level deeper per character of the longest word.
  void Node(int32_t slot, size_t lo, size_t hi, size_t depth) {
    // A shorter word sorts before its extensions and keys are unique, so only the first word of
    // the range can end here.
    if (lo < hi && Len(lo) == depth) {
      const Word& w = (*words_)[lo];
      slots_[slot].logf = std::log(w.freq);
      freq_[slot] = w.freq;
      pos_[slot] = PosIndex(w.pos);
      ++lo;
    }
    if (lo == hi) return;
    std::vector<uint32_t> labels;
    std::vector<size_t> starts;
    for (size_t i = lo; i < hi; ++i) {
      // Sorted words keep equal labels together and ascending. First ids 1, 1, 4 give labels {1,
      // 4} and starts {0, 2}; the closing hi, 3, makes the ranges 0-2 and 2-3.
      uint32_t l = Label(i, depth);
      if (labels.empty() || labels.back() != l) {
        labels.push_back(l);
        starts.push_back(i);
      }
    }
    starts.push_back(hi);
    // FindBase may grow and move the arrays, so slots are reached by index and no reference is
    // held across the call.
    int32_t b = FindBase(labels);
    max_base_ = std::max(max_base_, b);
    slots_[slot].base = b;
    // All children are claimed before any recursion; otherwise a grandchild could take a slot
    // promised to a sibling.
    for (uint32_t l : labels) {
      Use(b + l);
      slots_[b + l].check = slot;
    }
    for (size_t i = 0; i < labels.size(); ++i)
      Node(b + static_cast<int32_t>(labels[i]), starts[i], starts[i + 1], depth + 1);
  }

  static constexpr uint8_t kMaxFails = 128;
  uint32_t ids_;
  // used_ marks slots that belong to the trie, linked_ those still in the search list. A slot can
  // be in neither state after too many fails_.
  std::vector<uint8_t> used_, fails_, linked_;
  std::vector<int64_t> prev_, next_;
  int64_t search_head_ = -1, search_tail_ = -1;
  int32_t max_base_ = 0;
  std::unordered_map<std::string, uint8_t> pos_index_;
  const std::vector<Word>* words_ = nullptr;
  const std::vector<uint32_t>* ids_flat_ = nullptr;
  const std::vector<size_t>* offsets_ = nullptr;
};

// Collects the sections in memory in the order of the Put calls, behind a header that is filled in
// last.
class BlobWriter {
 public:
  BlobWriter() { bytes_.resize(sizeof(fmt::BlobHeader)); Align(); }

  template <class T>
  void Put(fmt::Section s, const std::vector<T>& v) { Put(s, v.data(), v.size() * sizeof(T)); }
  void Put(fmt::Section s, const void* data, size_t n) {
    // The offset is taken before the bytes go in; the preceding Align has already put it on a
    // multiple of 64.
    header_.sections[s] = {bytes_.size(), n};
    const char* p = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    Align();
  }

  void Write(const std::string& path) {
    std::memcpy(header_.magic, fmt::kMagic, sizeof header_.magic);
    header_.version = fmt::kVersion;
    header_.section_count = fmt::kSectionCount;
    // The header goes into its reserved place only now, as the section offsets are known after the
    // last Put.
    std::memcpy(bytes_.data(), &header_, sizeof header_);
    std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    // Closing flushes, so a write error that shows up late is still seen by the test below. A
    // failure here ends the run before the rename and leaves an earlier blob at path as it was.
    out.close();
    if (!out) Die("cannot write " + tmp);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) Die("cannot rename to " + path);
  }

 private:
  // Rounds up to a multiple of 64 with zero bytes: 100 becomes 128, and 128 stays.
  void Align() { bytes_.resize((bytes_.size() + 63) / 64 * 64, 0); }
  fmt::BlobHeader header_{};
  std::vector<char> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Die("usage: segdata_build DICT HMM_TSV STOPWORDS_TXT LOWER_TSV OUT_BLOB");
  const std::string dict_path = argv[1], hmm_path = argv[2], stop_path = argv[3],
                    lower_path = argv[4], out_path = argv[5];

  // 1. The word list, by the loading rules.
  std::vector<Word> words;
  {
    std::ifstream in(dict_path);
    if (!in) Die("cannot open " + dict_path);
    std::unordered_set<std::u32string> seen;
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      for (;;) {
        // Two spaces in a row make an empty field, so "word  5" has no frequency in fields[1] and
        // is skipped.
        size_t p = rest.find(' ');
        fields.push_back(TrimSpace(rest.substr(0, p)));
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
      }
      double freq;
      // Tested before decoding, so malformed UTF-8 ends the build only on a line that would
      // otherwise count.
      if (fields.size() < 2 || !ParseDouble(fields[1], &freq) || freq < 2) continue;
      std::u32string key;
      if (!DecodeUtf8(fields[0], &key)) Die(dict_path + ":" + std::to_string(lineno) + ": not UTF-8");
      if (key.empty()) continue;
      for (char32_t& c : key)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
      // Comes after the minimum test: a one-character word listed with 500 is stored with 2, one
      // listed with 1 is already gone.
      if (key.size() == 1) freq = 2;
      // The key is lower-cased by now, so "Ab" and "ab" are the same entry.
      if (!seen.insert(key).second) continue;
      words.push_back({std::move(key), freq, std::string(fields.size() > 2 ? fields[2] : "")});
    }
  }
  if (words.empty()) Die(dict_path + ": no words");

  // 2. HMM tables.
  double start_trans[4 + 16];
  // States and transitions the file does not list keep this very low value; emissions get the same
  // default further down.
  std::fill(std::begin(start_trans), std::end(start_trans), -3.14e100);
  std::vector<std::pair<char32_t, std::pair<int, double>>> emissions;
  {
    std::ifstream in(hmm_path);
    if (!in) Die("cannot open " + hmm_path);
    std::string line;
    while (std::getline(in, line)) {
      auto f = SplitTabs(line);
      double v;
      if (f[0] == "start" && f.size() == 3 && ParseDouble(f[2], &v)) {
        start_trans[StateIndex(f[1])] = v;
      } else if (f[0] == "trans" && f.size() == 4 && ParseDouble(f[3], &v)) {
        // Four start values come first, then a 4 by 4 table: row 2, column 1 is entry 4 + 8 + 1 =
        // 13.
        start_trans[4 + StateIndex(f[1]) * 4 + StateIndex(f[2])] = v;
      } else if (f[0] == "emit" && f.size() == 4 && ParseDouble(f[3], &v)) {
        std::u32string ch;
        if (!DecodeUtf8(f[2], &ch) || ch.size() != 1) Die("bad emission character: " + line);
        emissions.push_back({ch[0], {StateIndex(f[1]), v}});
      } else {
        Die("bad line in " + hmm_path + ": " + line);
      }
    }
  }

  // 3. Character ids: dictionary characters by descending use, then HMM-only characters.
  std::unordered_map<char32_t, uint64_t> uses;
  for (const Word& w : words)
    for (char32_t c : w.key) ++uses[c];
  std::vector<char32_t> chars;
  for (auto& [c, n] : uses) chars.push_back(c);
  std::sort(chars.begin(), chars.end(), [&](char32_t a, char32_t b) {
    // The tie break by code point makes the ids repeatable, as the order of an unordered_map is
    // not.
    return uses[a] != uses[b] ? uses[a] > uses[b] : a < b;
  });
  {
    std::vector<char32_t> extra;
    for (auto& e : emissions)
      if (!uses.count(e.first)) extra.push_back(e.first);
    std::sort(extra.begin(), extra.end());
    // A character can have emissions from several states and so appear more than once.
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    chars.insert(chars.end(), extra.begin(), extra.end());
  }
  // Id 0 is kept for characters without an id, which is why char_map starts as zeros and the ids
  // count from 1.
  const uint32_t ids = static_cast<uint32_t>(chars.size()) + 1;
  // Every id must fit the uint16_t entries of char_map.
  if (ids > 65535) Die("too many distinct characters");
  std::unordered_map<char32_t, uint32_t> id_of;
  std::vector<uint16_t> char_map(65536, 0);
  std::vector<fmt::SuppChar> supp;
  std::vector<uint32_t> id_to_cp(ids, 0);
  for (uint32_t i = 0; i < chars.size(); ++i) {
    uint32_t id = i + 1;
    id_of[chars[i]] = id;
    id_to_cp[id] = chars[i];
    if (chars[i] < 0x10000) char_map[chars[i]] = static_cast<uint16_t>(id);
    else supp.push_back({static_cast<uint32_t>(chars[i]), id});
  }
  std::sort(supp.begin(), supp.end(), [](auto& a, auto& b) { return a.cp < b.cp; });

  std::vector<double> emit(static_cast<size_t>(ids) * 4, -3.14e100);
  // One row of four states per id: id 3, state 1 is entry 13. If a pair is listed twice, the later
  // line wins.
  for (auto& e : emissions) emit[static_cast<size_t>(id_of[e.first]) * 4 + e.second.first] = e.second.second;

  // 4. The trie.
  std::sort(words.begin(), words.end(), [&](const Word& a, const Word& b) {
    // Sorts by id, not by code point, because the trie builder needs the labels of each node
    // ascending and a prefix before its extensions.
    size_t n = std::min(a.key.size(), b.key.size());
    for (size_t i = 0; i < n; ++i)
      if (a.key[i] != b.key[i]) return id_of[a.key[i]] < id_of[b.key[i]];
    return a.key.size() < b.key.size();
  });
  std::vector<uint32_t> flat;
  std::vector<size_t> offsets;
  std::vector<uint32_t> first_count(ids, 0);
  double total = 0;
  for (const Word& w : words) {
    // The ids of all words lie end to end: words of 2 and 3 characters get offsets 0 and 2.
    offsets.push_back(flat.size());
    for (char32_t c : w.key) flat.push_back(id_of[c]);
    ++first_count[id_of[w.key[0]]];
    // Sums the adjusted frequencies, with one-character words counted as 2.
    total += w.freq;
  }
  TrieBuilder trie(ids);
  trie.Build(words, flat, offsets);
  std::string pos_names;
  // Names are zero-terminated and in index order, so the values in pos_ count strings from the
  // start.
  for (const std::string& p : trie.pos_names_) pos_names += p + '\0';

  // 5. Stop words and the lower-case map.
  std::string stop_words;
  {
    std::ifstream in(stop_path);
    if (!in) Die("cannot open " + stop_path);
    std::stringstream ss;
    ss << in.rdbuf();
    stop_words = ss.str();
  }
  std::vector<uint16_t> lower1(0x1100, 0);
  std::vector<int32_t> lower2(256, 0);  // block 0: unchanged
  {
    std::ifstream in(lower_path);
    if (!in) Die("cannot open " + lower_path);
    std::map<uint32_t, std::vector<int32_t>> blocks;
    std::string line;
    while (std::getline(in, line)) {
      auto f = SplitTabs(line);
      if (f.size() != 2) Die("bad line in " + lower_path);
      uint32_t cp = static_cast<uint32_t>(std::stoul(f[0], nullptr, 16));
      uint32_t lo = static_cast<uint32_t>(std::stoul(f[1], nullptr, 16));
      auto& blk = blocks[cp >> 8];
      if (blk.empty()) blk.assign(256, 0);
      // Stores the distance to the lower-case form: 41 to 61 puts +32 at entry 0x41 of block 0.
      blk[cp & 0xFF] = static_cast<int32_t>(lo) - static_cast<int32_t>(cp);
    }
    for (auto& [hi, blk] : blocks) {
      // The index is read before the block is appended. Block 0 of lower2 holds only zeros, so the
      // first real block gets 1 and ranges without a mapping stay at 0.
      lower1[hi] = static_cast<uint16_t>(lower2.size() / 256);
      lower2.insert(lower2.end(), blk.begin(), blk.end());
    }
  }

  fmt::BlobMeta meta{total, words.size(), ids, trie.slots_.size()};
  BlobWriter out;
  out.Put(fmt::kCharMap, char_map);
  out.Put(fmt::kCharMapSupp, supp);
  out.Put(fmt::kIdToCp, id_to_cp);
  out.Put(fmt::kSlots, trie.slots_);
  out.Put(fmt::kFreq, trie.freq_);
  out.Put(fmt::kPos, trie.pos_);
  out.Put(fmt::kPosNames, pos_names.data(), pos_names.size());
  out.Put(fmt::kFirstCount, first_count);
  out.Put(fmt::kEmit, emit);
  out.Put(fmt::kStartTrans, start_trans, sizeof start_trans);
  out.Put(fmt::kStopWords, stop_words.data(), stop_words.size());
  out.Put(fmt::kLowerStage1, lower1);
  out.Put(fmt::kLowerStage2, lower2);
  out.Put(fmt::kMeta, &meta, sizeof meta);
  out.Write(out_path);
  std::cout << "segdata_build: " << words.size() << " words, " << ids - 1 << " characters, "
            << trie.slots_.size() << " trie slots\n";
  return 0;
}
