/*
 * Looks words up and finds the best-scoring split of a text, over a read-only built-in trie and a
 * changeable layer on top. Added words live in a map and in a second trie, the overlay, while
 * removed built-in words are only masked by a bit. Add and Remove keep these, the first-character
 * counts and the word count in step. ComputeRoute reads all of them, walking both tries from each
 * position.
 */
#include "nlp/seg_dict.h"

#include <algorithm>
#include <cmath>

namespace tw::nlp {

SegDictionary::SegDictionary(const SegData& data)
    : data_(data), total_(data.meta.total_freq), words_(data.meta.word_count) {}

// Walks the double-array trie: the child for id sits at base + id and is real only if its check
// names the node it was reached from. With base 10 and id 5, slot 15 counts only when its check is
// this node. The result may be a mere prefix, so callers ask BaseLive before using it. The walk
// has no bounds check and relies on the rule VerifySegData tests.
int64_t SegDictionary::BaseSlot(std::u32string_view key) const {
  if (key.empty()) return -1;
  int64_t node = 0;
  for (char32_t c : key) {
    const uint16_t id = data_.CharId(c);
    if (id == 0) return -1;
    const int64_t t = data_.slots[node].base + id;
    if (data_.slots[t].check != node) return -1;
    node = t;
  }
  return node;
}

std::optional<DictEntry> SegDictionary::Find(std::u32string_view key) const {
  if (auto it = added_.find(key); it != added_.end()) return it->second;
  const int64_t slot = BaseSlot(key);
  if (!BaseLive(slot)) return std::nullopt;
  return DictEntry{data_.freq[slot], std::string(data_.pos_names[data_.pos[slot]])};
}

// Skips the map lookup while no word has been added, and copies no tag string, unlike Find.
std::optional<double> SegDictionary::Freq(std::u32string_view key) const {
  if (!added_.empty()) {
    if (auto it = added_.find(key); it != added_.end()) return it->second.freq;
  }
  const int64_t slot = BaseSlot(key);
  if (!BaseLive(slot)) return std::nullopt;
  return data_.freq[slot];
}

// Refuses an empty key and a word that is already present, so a word is never live in both layers.
// A removed built-in word can come back this way, as an added one. The frequency raises total_,
// which Remove does not lower again.
bool SegDictionary::Add(std::u32string_view key, double freq, std::string_view pos) {
  if (key.empty() || Find(key)) return false;
  added_.emplace(std::u32string(key), DictEntry{freq, std::string(pos)});
  OverlayInsert(key, freq);
  if (added_first_bits_.empty()) added_first_bits_.assign(0x110000 / 64, 0);
  ++added_first_[key[0]];
  // One bit per code point: 'A' (65) is bit 1 of word 1. It lets ComputeRoute skip the overlay
  // where no added word can start.
  if (key[0] < 0x110000) added_first_bits_[key[0] >> 6] |= uint64_t{1} << (key[0] & 63);
  if (freq > 0) total_ += freq;
  ++words_;
  return true;
}

bool SegDictionary::Remove(std::u32string_view key) {
  if (auto it = added_.find(key); it != added_.end()) {
    added_.erase(it);
    OverlayErase(key);
    auto f = added_first_.find(key[0]);
    // Other added words may share this first character, so its bit goes only with the last of
    // them.
    if (--f->second == 0) {
      added_first_.erase(f);
      if (key[0] < 0x110000) added_first_bits_[key[0] >> 6] &= ~(uint64_t{1} << (key[0] & 63));
    }
    --words_;
    return true;
  }
  const int64_t slot = BaseSlot(key);
  if (!BaseLive(slot)) return false;
  // Allocated on the first removal; until then ComputeRoute sees an empty bitmap and skips the
  // test for removed words.
  if (removed_bits_.empty()) {
    removed_bits_.assign(data_.slots.size() / 64 + 1, 0);
    removed_first_.assign(data_.first_count.size(), 0);
  }
  removed_bits_[slot >> 6] |= uint64_t{1} << (slot & 63);
  // Counted by first character so that Known can subtract: 3 built-in words less 3 removed leaves
  // a character that begins none.
  ++removed_first_[data_.CharId(key[0])];
  --words_;
  return true;
}

bool SegDictionary::Known(char32_t cp, uint16_t id) const {
  if (id != 0 && data_.first_count[id] > (removed_first_.empty() ? 0 : removed_first_[id])) return true;
  return !added_first_.empty() && cp < 0x110000 && (added_first_bits_[cp >> 6] >> (cp & 63) & 1);
}

namespace {

// Keys with a character outside Unicode can never match decoded text; they stay out of the trie
// (whose edges hold a character in 21 bits).
bool Matchable(std::u32string_view key) {
  return std::all_of(key.begin(), key.end(), [](char32_t c) { return c < 0x110000; });
}

}  // namespace

// Each node counts the words whose path runs through it, which tells OverlayErase when to free it.
// After adding ab and ac, the root and a have 2, b and c have 1.
void SegDictionary::OverlayInsert(std::u32string_view key, double freq) {
  if (!Matchable(key)) return;
  if (overlay_nodes_.empty()) overlay_nodes_.emplace_back();  // the root
  uint32_t node = 0;
  ++overlay_nodes_[0].words;
  for (char32_t c : key) {
    auto [edge, fresh] = overlay_edges_.try_emplace(EdgeKey(node, c), 0);
    if (fresh) {
      if (overlay_free_.empty()) {
        edge->second = static_cast<uint32_t>(overlay_nodes_.size());
        overlay_nodes_.emplace_back();
      } else {
        edge->second = overlay_free_.back();
        overlay_free_.pop_back();
        // A freed node still carries its former word's count, mark and frequency.
        overlay_nodes_[edge->second] = OverlayNode{};
      }
    }
    node = edge->second;
    ++overlay_nodes_[node].words;
  }
  overlay_nodes_[node].is_word = true;
  overlay_nodes_[node].freq = freq;
}

void SegDictionary::OverlayErase(std::u32string_view key) {
  if (!Matchable(key)) return;
  uint32_t node = 0;
  --overlay_nodes_[0].words;
  for (char32_t c : key) {
    // REQUIRES (from Add): the path exists. A node no word uses any more is unlinked and freed;
    // the nodes below it on the path follow, as their counts are no higher.
    auto edge = overlay_edges_.find(EdgeKey(node, c));
    const uint32_t child = edge->second;
    if (--overlay_nodes_[child].words == 0) {
      overlay_edges_.erase(edge);
      overlay_free_.push_back(child);
    }
    node = child;
  }
  // Needed when the node survives as the prefix of a longer word: erasing ab while abc remains
  // keeps b but ends its life as a word.
  overlay_nodes_[node].is_word = false;
}

// Lists the added words that start at k as pairs of inclusive end and ln frequency, shortest
// first. Words with frequency 0 or less are left out, having no usable logarithm.
void SegDictionary::OverlayCandidates(const seg::DecodedText& text, size_t k,
                                      std::vector<std::pair<int32_t, double>>* out) const {
  out->clear();
  const size_t n = text.size();
  uint32_t node = 0;
  for (size_t i = k; i < n; ++i) {
    const char32_t c = text.cps[i];
    if (c >= 0x110000) break;
    node = Child(node, c);
    // The root is never a child, so 0 can stand for a missing edge.
    if (node == 0) break;  // no added word continues with c
    const OverlayNode& at = overlay_nodes_[node];
    if (at.is_word && at.freq > 0) out->emplace_back(static_cast<int32_t>(i), std::log(at.freq));
  }
}

// Fills route[k] with the inclusive end of the best word starting at k, and score[k] with the best
// score from k to the end. With total 1000, A and B at 10 and AB at 5, the split scores 2 * ln
// 0.01 = -9.21 and the whole word ln 0.005 = -5.30, so route[0] is 1.
void SegDictionary::ComputeRoute(const seg::DecodedText& text, std::vector<int32_t>* route,
                              std::vector<double>* score) const {
  const size_t n = text.size();
  route->resize(n);
  score->resize(n + 1);
  int32_t* rt = route->data();
  double* sc = score->data();
  const uint16_t* ids = text.ids.data();
  const segfmt::TrieSlot* slots = data_.slots.data();
  const double log_total = std::log(total_);
  const bool removals = !removed_bits_.empty();
  const bool overlay = !added_first_.empty();
  std::vector<std::pair<int32_t, double>> extra;

  // Score(k) = max over candidate ends e of ln f(c[k..e]) - ln total + Score(e+1); the later
  // end wins a tie. Walking k backwards means Score(e+1) is known when k is reached.
  sc[n] = 0;
  for (size_t k = n; k-- > 0;) {
    double best = 0;
    int32_t best_e = -1;
    int32_t node = 0;
    for (size_t i = k; i < n; ++i) {
      const uint16_t id = ids[i];
      if (id == 0) break;
      const int32_t t = slots[node].base + id;
      if (slots[t].check != node) break;
      node = t;
      const double lf = slots[t].logf;
      // HUGE_VAL marks a slot that is no word. The walk goes on past it, and past a removed word,
      // because longer words may continue from there.
      if (lf != HUGE_VAL && !(removals && Removed(t))) {
        const double s = lf - log_total + sc[i + 1];
        if (best_e < 0 || s >= best) {  // ends come in increasing order: >= keeps the later one
          best = s;
          best_e = static_cast<int32_t>(i);
        }
      }
    }
    if (overlay) {
      const char32_t c = text.cps[k];
      if (c < 0x110000 && (added_first_bits_[c >> 6] >> (c & 63) & 1)) {
        OverlayCandidates(text, k, &extra);
        for (const auto& [e, lf] : extra) {
          const double s = lf - log_total + sc[e + 1];
          // Overlay ends start again from k, so a tie must compare ends: an added word ending at 3
          // must not replace an equal built-in one ending at 5.
          if (best_e < 0 || s > best || (s == best && e > best_e)) {
            best = s;
            best_e = e;
          }
        }
      }
    }
    if (best_e < 0) {
      // The lone character: ln 0 when words begin with it (it is only a prefix, or a word that
      // can never be chosen), ln 1 when the dictionary does not know it.
      const double lf = Known(text.cps[k], ids[k]) ? -HUGE_VAL : 0.0;
      best = lf - log_total + sc[k + 1];
      best_e = static_cast<int32_t>(k);
    }
    sc[k] = best;
    rt[k] = best_e;
  }
}

// Passes built-in words in slot order, then the added ones. The key's buffer is reused, so fn must
// copy a key it wants to keep, and it must not call Add or Remove while added_ is being iterated.
void SegDictionary::ForEachWord(const std::function<void(std::u32string_view, const DictEntry&)>& fn) const {
  std::u32string key;
  for (size_t t = 1; t < data_.slots.size(); ++t) {
    if (data_.slots[t].check < 0 || data_.slots[t].logf == HUGE_VAL || Removed(static_cast<int64_t>(t)))
      continue;
    key.clear();
    for (int64_t node = static_cast<int64_t>(t); node != 0;) {
      const int64_t parent = data_.slots[node].check;
      // Undoes the child formula: slot 15 under a parent with base 10 was reached by id 5.
      // Characters come out last first, hence the reverse below.
      key.push_back(data_.id_to_cp[node - data_.slots[parent].base]);
      node = parent;
    }
    std::reverse(key.begin(), key.end());
    fn(key, DictEntry{data_.freq[t], std::string(data_.pos_names[data_.pos[t]])});
  }
  for (const auto& [k, e] : added_) fn(k, e);
}

}  // namespace tw::nlp
