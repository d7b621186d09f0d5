// Character classes and UTF-8 decoding for the segmenter (namespace tw::nlp::seg: the segmenter's
// internals).
//
// Text is decoded once at the edge: Decode() lower-cases a UTF-8 text into code points that
// remember their byte offsets in the lower-cased UTF-8 copy, so words can be handed out as views
// of that copy. Invalid bytes decode to U+FFFD. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nlp/seg_data.h"

namespace tw::nlp::seg {

// Characters of the Han script (Unicode Scripts.txt).
inline bool IsHan(char32_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return true;  // the common case first
  if (c < 0x2E80) return false;
  return (c <= 0x2E99) || (c >= 0x2E9B && c <= 0x2EF3) || (c >= 0x2F00 && c <= 0x2FD5) ||
         c == 0x3005 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) ||
         (c >= 0x3038 && c <= 0x303B) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFA6D) || (c >= 0xFA70 && c <= 0xFAD9) ||
         (c >= 0x16FE2 && c <= 0x16FE3) || (c >= 0x16FF0 && c <= 0x16FF1) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2EBE0) ||
         (c >= 0x2F800 && c <= 0x2FA1D) || (c >= 0x30000 && c <= 0x323AF);
}

inline bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char32_t c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Unicode White_Space.
inline bool IsSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A text lower-cased and decoded. Reused between calls to keep its buffers, so the vectors
// may be longer than the text: only the first size() entries (size() + 1 offsets) count.
struct DecodedText {
  std::string lower;              // the lower-cased text, UTF-8 (bytes [0, offsets[n]))
  std::vector<char32_t> cps;      // its code points
  std::vector<uint16_t> ids;      // their character ids (0: not in the data)
  std::vector<uint32_t> offsets;  // byte offset of each code point in `lower`, plus the end
  size_t n = 0;                   // number of code points

  size_t size() const { return n; }
  // The characters [a, b) as a view of `lower`.
  std::string_view Slice(size_t a, size_t b) const {
    return std::string_view(lower).substr(offsets[a], offsets[b] - offsets[a]);
  }
};

// Lower-cases `text` (simple Unicode case mapping) into *out.
void Decode(const SegData& data, std::string_view text, DecodedText* out);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace tw::nlp::seg
