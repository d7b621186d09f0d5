#include "nlp/seg_unicode.h"

#include "core/utf8.h"

namespace tw::nlp::seg {

void Decode(const SegData& data, std::string_view text, DecodedText* out) {
  // Sized for the worst case, then written through pointers; the buffers only grow. One input
  // byte makes at most three output bytes (an invalid byte becomes U+FFFD).
  const size_t cap = text.size();
  if (out->cps.size() < cap) {
    out->cps.resize(cap);
    out->ids.resize(cap);
  }
  if (out->offsets.size() < cap + 1) out->offsets.resize(cap + 1);
  if (out->lower.size() < 3 * cap) out->lower.resize(3 * cap);
  char32_t* cps = out->cps.data();
  uint16_t* ids = out->ids.data();
  uint32_t* offs = out->offsets.data();
  char* dst = out->lower.data();
  char* const dst0 = dst;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    offs[n] = static_cast<uint32_t>(dst - dst0);
    const unsigned char b = p[i];
    char32_t c;
    if (b < 0x80) {  // ASCII: lower-case in place
      c = (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
      *dst++ = static_cast<char>(c);
      ++i;
    } else if (b >= 0xE3 && b <= 0xE9 && i + 2 < text.size() && (p[i + 1] & 0xC0) == 0x80 &&
               (p[i + 2] & 0xC0) == 0x80) {
      // U+3000..U+9FFF (CJK punctuation, kana, Han): three bytes, no case, copied as they are.
      c = (char32_t{b & 0x0Fu} << 12) | (char32_t{p[i + 1] & 0x3Fu} << 6) | (p[i + 2] & 0x3Fu);
      dst[0] = static_cast<char>(b);
      dst[1] = static_cast<char>(p[i + 1]);
      dst[2] = static_cast<char>(p[i + 2]);
      dst += 3;
      i += 3;
    } else {
      c = data.Lower(utf8::DecodeNext(text, &i));
      dst = utf8::Encode(c, dst);
    }
    cps[n] = c;
    ids[n] = data.CharId(c);
    ++n;
  }
  offs[n] = static_cast<uint32_t>(dst - dst0);
  out->n = n;
}

namespace {

// Whether the UTF-8 character starting with lead byte `b` can be white space.
inline bool MaySpace(unsigned char b) {
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
  return b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  if (s.empty()) return s;
  {
    // The common case: neither end can be white space.
    size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80 && s.size() - last < 4) --last;
    if (!MaySpace(static_cast<unsigned char>(s[0])) && !MaySpace(static_cast<unsigned char>(s[last]))) return s;
  }
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!IsSpace(utf8::DecodeNext(s, &i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t i = start;
    char32_t c = utf8::DecodeNext(s, &i);
    if (i != e || !IsSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tw::nlp::seg
