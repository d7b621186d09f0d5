/*
 * Turns the raw segmenter blob into typed views and checks them. ParseSegData copies the header,
 * cuts out the sections with View, compares their lengths with the counts in the meta section and
 * only then fills the caller's SegData. Its spans and pointers lead into the blob, so the blob
 * must outlive it. VerifySegData runs on an already parsed SegData and tests the entries that
 * parsing takes as they are.
 */
#include "nlp/seg_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tw::nlp {
namespace {

using segfmt::Section;

// The size is compared with what is left after the offset, because offset + size could wrap: in a
// 100-byte blob, offset 40 and size 70 fail as 70 > 60. Testing the offset's alignment is enough
// only because ParseSegData has already required a 16-byte aligned blob.
template <class T>
bool View(std::span<const std::byte> blob, const segfmt::BlobHeader& h, Section s,
          std::span<const T>* out) {
  const segfmt::SectionRef& ref = h.sections[s];
  if (ref.offset > blob.size() || ref.size > blob.size() - ref.offset) return false;
  if (ref.size % sizeof(T) != 0 || ref.offset % alignof(T) != 0) return false;
  *out = std::span<const T>(reinterpret_cast<const T*>(blob.data() + ref.offset), ref.size / sizeof(T));
  return true;
}

Status Bad(const std::string& what) { return Status::Error("segmenter data: " + what); }

}  // namespace

// Binary search, so supp_chars must be sorted by ascending cp. A code point that is not in the
// table gives 0.
uint16_t SegData::SuppCharId(char32_t cp) const {
  auto it = std::lower_bound(supp_chars.begin(), supp_chars.end(), cp,
                             [](const segfmt::SuppChar& s, char32_t c) { return s.cp < c; });
  return it != supp_chars.end() && it->cp == cp ? static_cast<uint16_t>(it->id) : 0;
}

Status ParseSegData(std::span<const std::byte> blob, SegData* out) {
  segfmt::BlobHeader h;
  if (blob.size() < sizeof h) return Bad("blob too short");
  // Copied rather than cast, since the blob's alignment is tested only further down.
  std::memcpy(&h, blob.data(), sizeof h);
  if (std::memcmp(h.magic, segfmt::kMagic, sizeof h.magic) != 0) return Bad("bad magic");
  if (h.version != segfmt::kVersion || h.section_count != segfmt::kSectionCount)
    return Bad("version " + std::to_string(h.version) + ", expected " + std::to_string(segfmt::kVersion));
  if (reinterpret_cast<uintptr_t>(blob.data()) % 16 != 0) return Bad("blob not aligned");

  std::span<const uint16_t> char_map, lower1;
  std::span<const double> freq, emit, start_trans;
  std::span<const uint8_t> pos;
  std::span<const char> pos_names, stop_words;
  std::span<const segfmt::BlobMeta> meta;
  SegData d;
  if (!View(blob, h, segfmt::kCharMap, &char_map) || !View(blob, h, segfmt::kCharMapSupp, &d.supp_chars) ||
      !View(blob, h, segfmt::kIdToCp, &d.id_to_cp) || !View(blob, h, segfmt::kSlots, &d.slots) ||
      !View(blob, h, segfmt::kFreq, &freq) || !View(blob, h, segfmt::kPos, &pos) ||
      !View(blob, h, segfmt::kPosNames, &pos_names) || !View(blob, h, segfmt::kFirstCount, &d.first_count) ||
      !View(blob, h, segfmt::kEmit, &emit) || !View(blob, h, segfmt::kStartTrans, &start_trans) ||
      !View(blob, h, segfmt::kStopWords, &stop_words) || !View(blob, h, segfmt::kLowerStage1, &lower1) ||
      !View(blob, h, segfmt::kLowerStage2, &d.lower_stage2) || !View(blob, h, segfmt::kMeta, &meta))
    return Bad("section out of range or misaligned");
  if (meta.size() != 1) return Bad("meta section has the wrong size");
  d.meta = meta[0];
  const size_t ids = d.meta.char_ids, slots = d.meta.slot_count;
  auto expect = [](size_t got, size_t want, const char* name) -> Status {
    if (got == want) return Status::OK();
    return Bad(std::string(name) + " has " + std::to_string(got) + " entries, expected " + std::to_string(want));
  };
  // The transitions section holds one start row and then a square matrix: with 4 states, 4 * (1 +
  // 4) = 20 values. The lower-case index has one entry for each block of 256 code points below
  // 0x110000.
  for (Status s : {expect(char_map.size(), 65536, "char map"), expect(d.id_to_cp.size(), ids, "id table"),
                   expect(d.slots.size(), slots, "trie"), expect(freq.size(), slots, "frequencies"),
                   expect(pos.size(), slots, "tags"), expect(d.first_count.size(), ids, "first counts"),
                   expect(emit.size(), ids * segfmt::kStates, "emissions"),
                   expect(start_trans.size(), segfmt::kStates * (1 + segfmt::kStates), "transitions"),
                   expect(lower1.size(), 0x1100, "lower-case index")}) {
    if (!s.ok()) return s;
  }
  // Character ids are 16-bit, hence the upper limit; slot 0 is the trie's root, so at least one
  // slot must exist.
  if (ids < 1 || ids > 65536 || slots < 1) return Bad("empty tables");
  if (d.lower_stage2.size() % 256 != 0) return Bad("lower-case blocks");
  const size_t blocks = d.lower_stage2.size() / 256;
  // Lower indexes stage 2 without a bounds check and relies on this loop.
  for (uint16_t b : lower1)
    if (b >= blocks) return Bad("lower-case index out of range");
  // Negated so that NaN fails as well; the route scores take the logarithm of this total.
  if (!(d.meta.total_freq > 0) || !std::isfinite(d.meta.total_freq)) return Bad("total frequency");

  // Each name ends with a NUL: the bytes n, NUL, v, NUL give two names. Characters after the last
  // NUL are dropped.
  size_t names_start = 0;
  for (size_t i = 0; i < pos_names.size(); ++i) {
    if (pos_names[i] == '\0') {
      d.pos_names.emplace_back(pos_names.data() + names_start, i - names_start);
      names_start = i + 1;
    }
  }
  // Keeps tag index 0 valid when the section holds no names.
  if (d.pos_names.empty()) d.pos_names.emplace_back();

  d.char_map = char_map.data();
  d.freq = freq.data();
  d.pos = pos.data();
  d.emit = emit.data();
  for (int s = 0; s < segfmt::kStates; ++s) {
    d.start[s] = start_trans[s];
    // With 4 states, trans[1][2] is entry 4 + 1 * 4 + 2 = 10.
    for (int t = 0; t < segfmt::kStates; ++t) d.trans[s][t] = start_trans[segfmt::kStates + s * segfmt::kStates + t];
  }
  d.stop_words = std::string_view(stop_words.data(), stop_words.size());
  d.lower_stage1 = lower1.data();
  *out = std::move(d);
  return Status::OK();
}

Status VerifySegData(const SegData& d) {
  const size_t ids = d.id_to_cp.size();
  for (uint16_t id : std::span<const uint16_t>(d.char_map, 65536))
    if (id >= ids) return Bad("char map id out of range");
  for (const auto& sc : d.supp_chars)
    if (sc.id >= ids) return Bad("supplementary char id out of range");
  // Every transition base + id must stay inside the trie; every parent must exist.
  for (const segfmt::TrieSlot& s : d.slots) {
    // The highest id is ids - 1, so with 1000 slots and 300 ids a base of 700 still fits: 700 +
    // 299 = 999.
    if (s.base < 0 || static_cast<size_t>(s.base) + ids > d.slots.size()) return Bad("trie base out of range");
    if (s.check < -1 || s.check >= static_cast<int64_t>(d.slots.size())) return Bad("trie parent out of range");
  }
  for (size_t i = 0; i < d.slots.size(); ++i)
    if (d.pos[i] >= d.pos_names.size()) return Bad("tag index out of range");
  return Status::OK();
}

}  // namespace tw::nlp
