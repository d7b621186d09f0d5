/*
 * Checks UTF-8 decoding on fixed byte strings, malformed ones included, then encoding, by reading
 * each encoded character back with the decoder.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace tw::utf8 {
namespace {

// A bad sequence gives one replacement per byte, not one per sequence: ED A0 80 gives three.
TEST(Utf8, DecodesValidAndReplacesEachBadByte) {
  constexpr char32_t R = kReplacement;
  struct Case {
    const char* what;
    std::string in;
    std::u32string want;
  } cases[] = {
      {"ASCII and one of each length", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", {U'a', U'é', U'中', U'😀'}},
      {"stray continuation byte", "a\x80" "b", {U'a', R, U'b'}},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", {R, R, R, R}},
      {"overlong forms", "\xC0\x80\xE0\x80\x80", {R, R, R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"truncated at the end", "b\xE4\xB8", {U'b', R, R}},
      {"lead byte before ASCII", "\xE4" "a", {R, U'a'}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.what;
}

TEST(Utf8, EncodesEveryLengthAndRoundTrips) {
  std::string out;
  // The values cover each change of length, such as 7F (one byte) and 80 (two).
  for (char32_t c : {U'\0', U'a', U'\x7F', U'\x80', U'é', U'\x7FF', U'\x800', U'中', U'\xFFFD',
                     U'\x10000', U'😀', U'\x10FFFF'}) {
    out.clear();
    Append(c, &out);
    char32_t back = 0;
    EXPECT_EQ(SequenceAt(out, 0, &back), out.size()) << static_cast<uint32_t>(c);
    EXPECT_EQ(back, c);
  }
  out.clear();
  // Literal bytes also catch an error that encoder and decoder share.
  Append(U'中', &out);
  EXPECT_EQ(out, "\xE4\xB8\xAD");
}

}  // namespace
}  // namespace tw::utf8
