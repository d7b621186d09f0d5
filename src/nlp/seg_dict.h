// The segmenter's word dictionary: the built-in words (a double-array trie in the data blob,
// never copied) plus the changes made since start-up (words added, words removed).
//
// A key is the word with ASCII capitals in lower case. For any character sequence the
// dictionary answers one of three things: a word (with its entry), only the beginning of longer
// words, or absent. The total frequency is the sum of the frequencies of every word ever added
// (removals do not lower it).
//
// Thread safety: none of its own. Const methods may run concurrently with each other; a
// mutating call needs exclusive access (the Segmenter's lock provides both).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nlp/seg_data.h"
#include "nlp/seg_unicode.h"

namespace tw::nlp {

struct DictEntry {
  double freq = 0;
  std::string pos;
};

class SegDictionary {
 public:
  // REQUIRES: `data` outlives the dictionary.
  explicit SegDictionary(const SegData& data);

  double total_freq() const { return total_; }
  size_t word_count() const { return words_; }

  // The entry of a key (already lower-cased), if it is a word.
  std::optional<DictEntry> Find(std::u32string_view key) const;
  // The frequency of a key, if it is a word (cheaper than Find).
  std::optional<double> Freq(std::u32string_view key) const;
  // Adds the key unless it is a word already; returns whether it was added. An empty key is
  // never added. Frequencies above 0 raise the total frequency.
  // REQUIRES: freq is finite and total_freq() + freq is finite.
  bool Add(std::u32string_view key, double freq, std::string_view pos);
  // Removes the key if it is a word; returns whether it was.
  bool Remove(std::u32string_view key);

  // The best route through text[0, n) (max-probability route over the word graph):
  // route[k] is the last character of the word chosen at position k. Uses `score` as scratch.
  void ComputeRoute(const seg::DecodedText& text, std::vector<int32_t>* route,
                    std::vector<double>* score) const;

  // Every word, built-in ones first, as (key, entry). For tools and tests; slow.
  void ForEachWord(const std::function<void(std::u32string_view, const DictEntry&)>& fn) const;

 private:
  // What the added words contribute at one position: (end, ln freq) of each word with a
  // frequency above 0, in increasing end order. One trie step per character, so the work is
  // linear in the length of the longest added word that matches there.
  void OverlayCandidates(const seg::DecodedText& text, size_t k,
                         std::vector<std::pair<int32_t, double>>* out) const;
  // Whether some word (of any frequency) begins with the character: such a character scores
  // minus infinity on its own, an unknown one scores ln 1.
  bool Known(char32_t cp, uint16_t id) const;
  // The built-in slot of a key, or -1.
  int64_t BaseSlot(std::u32string_view key) const;
  bool BaseLive(int64_t slot) const {
    return slot >= 0 && std::isfinite(data_.slots[slot].logf) && !Removed(slot);
  }
  bool Removed(int64_t slot) const {
    return !removed_bits_.empty() && (removed_bits_[slot >> 6] >> (slot & 63) & 1);
  }

  struct U32Hash {
    using is_transparent = void;
    size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
  };
  using U32Map = std::unordered_map<std::u32string, DictEntry, U32Hash, std::equal_to<>>;

  const SegData& data_;
  double total_;
  size_t words_;

  // Built-in words removed since start-up: one bit per trie slot (empty until the first removal),
  // and per first character the number removed.
  std::vector<uint64_t> removed_bits_;
  std::vector<uint32_t> removed_first_;

  // The added words as a trie: node 0 is the root; an edge (parent, character) leads to the
  // node of the key one character longer. Each node counts the added words that pass through
  // or end at it, so a removal frees the nodes no other word uses.
  struct OverlayNode {
    uint32_t words = 0;       // added words whose key passes through or ends here
    bool is_word = false;     // an added word ends here
    double freq = 0;          // its frequency (when is_word)
  };
  static uint64_t EdgeKey(uint32_t parent, char32_t c) { return uint64_t{parent} << 21 | c; }
  // The child of `node` by `c`, or 0 when there is none.
  uint32_t Child(uint32_t node, char32_t c) const {
    auto it = overlay_edges_.find(EdgeKey(node, c));
    return it == overlay_edges_.end() ? 0 : it->second;
  }
  // Puts an added key (every character below U+110000) into the trie / takes it out.
  void OverlayInsert(std::u32string_view key, double freq);
  void OverlayErase(std::u32string_view key);

  // Words added since start-up that are not built-in words (or replace removed ones).
  U32Map added_;
  std::vector<OverlayNode> overlay_nodes_;          // [0] is the root (once a word was added)
  std::unordered_map<uint64_t, uint32_t> overlay_edges_;  // EdgeKey(parent, c) -> child
  std::vector<uint32_t> overlay_free_;              // nodes freed by removals, for reuse
  std::unordered_map<char32_t, uint32_t> added_first_;  // first character -> added words
  std::vector<uint64_t> added_first_bits_;         // the same as a bit set over code points
};

}  // namespace tw::nlp
