// The HMM cut of a run of characters that the dictionary route left as single characters.
//
// The run is taken apart from the front: a run of Han characters is cut by Viterbi over the
// four states B M E S; a number with a decimal point, or a run of ASCII letters and digits, is one
// word; anything else up to the next Han character or ASCII letter/digit is one word.
// Stateless apart from the caller's scratch; safe from any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "nlp/seg_data.h"
#include "nlp/seg_unicode.h"

namespace tw::nlp::seg {

// A word as the character range [first, second) of a DecodedText.
using WordSpan = std::pair<uint32_t, uint32_t>;

struct HmmScratch {
  std::vector<double> v;       // [n][4] best log probability of ending in a state
  std::vector<uint8_t> from;   // [n][4] the state before it on that path
  std::vector<uint8_t> path;   // [n]
};

// Appends the words of text[a, b) to *out, in order.
void HmmCut(const SegData& data, const DecodedText& text, uint32_t a, uint32_t b, HmmScratch* scratch,
            std::vector<WordSpan>* out);

// Viterbi over the Han characters text[a, b); appends the words to *out.
void ViterbiCut(const SegData& data, const DecodedText& text, uint32_t a, uint32_t b, HmmScratch* scratch,
                std::vector<WordSpan>* out);

}  // namespace tw::nlp::seg
