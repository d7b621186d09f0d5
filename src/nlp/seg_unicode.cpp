#include "nlp/seg_unicode.h"

namespace tw::nlp {

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t DecodeOne(std::string_view s, size_t* i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + *i;
  const size_t left = s.size() - *i;
  const unsigned char c = p[0];
  if (c < 0x80) {
    *i += 1;
    return c;
  }
  // Sequence length, smallest code point it may encode, and the payload of the lead byte.
  size_t n;
  char32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else { *i += 1; return kReplacementChar; }
  if (left < n) { *i += 1; return kReplacementChar; }
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) { *i += 1; return kReplacementChar; }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { *i += 1; return kReplacementChar; }
  *i += n;
  return cp;
}

void Decode(const SegData& data, std::string_view text, DecodedText* out) {
  out->lower.clear();
  out->cps.clear();
  out->ids.clear();
  out->offsets.clear();
  out->lower.reserve(text.size());
  out->cps.reserve(text.size());
  out->ids.reserve(text.size());
  out->offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // ASCII: lower-case in place
      c = (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
      ++i;
    } else {
      c = data.Lower(DecodeOne(text, &i));
    }
    out->offsets.push_back(static_cast<uint32_t>(out->lower.size()));
    AppendUtf8(c, &out->lower);
    out->cps.push_back(c);
    out->ids.push_back(data.CharId(c));
  }
  out->offsets.push_back(static_cast<uint32_t>(out->lower.size()));
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!IsSpace(DecodeOne(s, &i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t i = start;
    char32_t c = DecodeOne(s, &i);
    if (i != e || !IsSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tw::nlp
