// The nesting check of request JSON, run on the text before any tree is built.
//
// A JSON tree nested a hundred thousand levels deep takes a few hundred kilobytes to send and
// overflows the stack of whatever walks it recursively (copying, comparing, dumping). No record
// of the API nests more than a few levels, so request bodies deeper than kMaxJsonDepth are
// refused as unreadable JSON. Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

// Deepest nesting of arrays and objects accepted in a request body: "[]" is 1, "{"a":[1]}" 2.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no array or object in text lies deeper than max_depth. Brackets inside strings
// (escapes included) do not count. Only the nesting is looked at: text that is not JSON may
// pass, and is left to the parser to refuse.
bool JsonDepthWithin(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace tw
