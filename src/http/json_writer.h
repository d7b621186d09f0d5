// Compact JSON text the way the API's clients expect it.
//
// Differences from nlohmann's dump(): inside strings "<", ">" and "&" are written as \u003c,
// \u003e and \u0026 (also U+2028 and U+2029 as \u2028 and \u2029), invalid UTF-8 becomes
// \ufffd instead of an exception; numbers with a fraction are written in the shortest form
// that reads back to the same double, in plain notation unless the magnitude is below 1e-6 or
// at least 1e21 ("1", "0.7", "1e-7", "1e+21"); NaN and infinities become null. Objects keep
// the order of the container: insertion order for ordered_json, sorted keys for json.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/record_json.h"

namespace tw::http {

std::string Marshal(const nlohmann::ordered_json& value);
std::string Marshal(const nlohmann::json& value);

// A JSON number holding a 32-bit float in its own shortest form (core/record_json.h).
using record::Float32Value;

// Appends s as a JSON string literal with the escapes described above.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace tw::http
