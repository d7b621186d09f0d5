// Read-only views of the segmenter's built-in data blob (layout in seg_format.h).
//
// A SegData points into the blob compiled into the program; nothing is copied, so it is ready
// as soon as the header is checked. Immutable after Parse; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "nlp/seg_format.h"

namespace tw::nlp {

struct SegData {
  const uint16_t* char_map = nullptr;  // [65536]
  std::span<const segfmt::SuppChar> supp_chars;
  std::span<const uint32_t> id_to_cp;
  std::span<const segfmt::TrieSlot> slots;
  const double* freq = nullptr;  // [slots]
  const uint8_t* pos = nullptr;  // [slots]
  std::vector<std::string_view> pos_names;
  std::span<const uint32_t> first_count;  // [ids]
  const double* emit = nullptr;           // [ids][4]
  double start[segfmt::kStates] = {};
  double trans[segfmt::kStates][segfmt::kStates] = {};
  std::string_view stop_words;  // one a line
  const uint16_t* lower_stage1 = nullptr;
  std::span<const int32_t> lower_stage2;
  segfmt::BlobMeta meta{};

  // Character id of a code point; 0 when no word or HMM table knows it.
  uint16_t CharId(char32_t cp) const {
    if (cp < 0x10000) return char_map[cp];
    return SuppCharId(cp);
  }
  // Simple Unicode lower case.
  char32_t Lower(char32_t cp) const {
    if (cp >= 0x110000) return cp;
    return static_cast<char32_t>(static_cast<int32_t>(cp) +
                                 lower_stage2[size_t{lower_stage1[cp >> 8]} * 256 + (cp & 0xFF)]);
  }

 private:
  uint16_t SuppCharId(char32_t cp) const;
};

// Checks the blob (magic, version, every section's size and alignment) and points *out at it.
// On failure *out is left unusable and the message says what is wrong.
Status ParseSegData(std::span<const std::byte> blob, SegData* out);

// The full check of every table entry (character ids, trie bounds, tags). Touches the whole
// blob, so it is for tests and tools, not for start-up.
Status VerifySegData(const SegData& data);

// The blob compiled into the program.
std::span<const std::byte> BuiltinSegBlob();

}  // namespace tw::nlp
