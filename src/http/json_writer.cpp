/*
 * Turns a JSON tree into compact text by walking it recursively and appending to one string. Write
 * picks the form by value type and hands strings and object keys to AppendJsonString, fractional
 * numbers to AppendNumber. AppendJsonString goes byte by byte through ASCII and sequence by
 * sequence through the rest, with Utf8Length deciding what may be copied.
 */
#include "http/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tw::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so code must not exceed 0xFFFF: '<' (0x3C) gives
// 0, 0, 3, c.
void AppendEscape(std::string* out, unsigned code) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // The smallest code point that needs n bytes; a smaller result is an overlong form. E2 82 AC
  // starts with cp 2, then becomes 0x82 and 0x20AC, which is above 0x800 and valid.
  unsigned min = 0;
  unsigned cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Keeps the loop below from reading past the end of a sequence cut short.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the first byte cannot show: E0 80 80 (overlong), ED A0 80 (surrogate 0xD800), F4
  // 90 80 80 (0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendNumber(std::string* out, double v) {
  if (!std::isfinite(v)) {
    out->append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded by hand, else it would pass as below 1e-6 and come out as "0e+00". These
  // bounds also keep the fixed form to some 25 characters, well within buf.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" -> "1e-7", as clients of the original service saw it.
  const size_t n = text.size();
  // Only a two-digit negative exponent with a leading zero matches; "1e-10" stays, and positive
  // exponents start at 21 here.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out->append(text);
}

// A template because json and ordered_json are distinct types with the same value_t. The recursion
// goes as deep as the value is nested.
template <class Json>
void Write(std::string* out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out->append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out->append(std::to_string(v.template get<int64_t>()));
      return;
    // Kept apart from the signed case so that values above the int64_t maximum keep their sign.
    case nlohmann::json::value_t::number_unsigned:
      out->append(std::to_string(v.template get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out->append("null");
      return;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        Write(out, e);
      }
      out->push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(out, it.key());
        out->push_back(':');
        Write(out, it.value());
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<':
        case '>':
        case '&': AppendEscape(out, c); break;
        default:
          // The remaining control characters, which JSON does not allow raw in a string.
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte is A8 or A9, and its low bit selects 0x2028 or 0x2029.
      AppendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

std::string Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  Write(&out, value);
  return out;
}

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  Write(&out, value);
  return out;
}

}  // namespace tw::http
