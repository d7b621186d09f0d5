// UTF-8 decoding and encoding for every part that looks inside text (log encoder, segmenter,
// tokenizer). Decoding never fails: a byte that does not start a valid sequence (stray
// continuation byte, truncated or overlong form, surrogate, past U+10FFFF) stands for U+FFFD and
// decoding goes on at the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length (1–4) of the valid sequence at s[i] with its code point in *cp, or 0 when the bytes
// there are not one. REQUIRES: i < s.size().
inline size_t SequenceAt(std::string_view s, size_t i, char32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // Sequence length, smallest code point it may encode, and the payload of the lead byte.
  size_t n;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

// The code point at s[*i], advancing *i past it (by one byte for U+FFFD). REQUIRES: *i < s.size().
inline char32_t DecodeNext(std::string_view s, size_t* i) {
  char32_t c;
  const size_t n = SequenceAt(s, *i, &c);
  *i += n == 0 ? 1 : n;
  return n == 0 ? kReplacement : c;
}

inline std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(DecodeNext(s, &i));
  return out;
}

// Writes the 1–4 bytes of c at dst and returns the end. REQUIRES: c ≤ U+10FFFF.
inline char* Encode(char32_t c, char* dst) {
  if (c < 0x80) {
    *dst++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *dst++ = static_cast<char>(0xC0 | (c >> 6));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *dst++ = static_cast<char>(0xE0 | (c >> 12));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *dst++ = static_cast<char>(0xF0 | (c >> 18));
    *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return dst;
}

inline void Append(char32_t c, std::string* out) {
  char buf[4];
  out->append(buf, static_cast<size_t>(Encode(c, buf) - buf));
}

}  // namespace tw::utf8
