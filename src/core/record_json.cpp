/*
 * Turns JSON text into a tree and supplies the decoder templates with key matching and error
 * wording. ParseJson comes first when binding text; KeyMatchesFold then serves keys without an
 * exact match, TypeError fills the decode state's error, and ValidationErrorText words the failed
 * field checks.
 */
#include "core/record_json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json_depth.h"

namespace tw::record {

double Float32Value(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // to_chars writes the shortest digits that read back as the same float, without a terminator,
  // hence the byte held back. 0.1f becomes "0.1", then the double 0.1; a plain cast gives
  // 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof(buf) - 1, f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

namespace detail {

const char* JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Never returns an empty string, which matters because DecodeState::failed() tests for non-empty
// text.
std::string TypeError(const Json& j, const std::string& where, std::string_view type) {
  std::string shown = j.is_number() ? "number " + j.dump() : JsonKindName(j);
  return "json: cannot unmarshal " + shown + " into field " + where + " of type " + std::string(type);
}

bool KeyMatchesFold(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Without the unsigned char casts, bytes above 127 could reach tolower as negative values,
    // which is undefined.
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

bool ParseJson(std::string_view text, Json* out, std::string* error) {
  // Runs before the parser, so over-deep text is refused without building a tree.
  if (!JsonDepthWithin(text)) {
    *error = "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    *out = Json::parse(text);
    return true;
  } catch (const Json::exception& e) {
    *error = e.what();
    return false;
  }
}

std::string ValidationErrorText(const std::vector<FieldFailure>& failures) {
  std::string out;
  for (const FieldFailure& f : failures) {
    if (!out.empty()) out.push_back('\n');
    out += "Key: '" + f.key + "' Error:Field validation for '" + f.field + "' failed on the '" + f.tag + "' tag";
  }
  return out;
}

}  // namespace detail
}  // namespace tw::record
