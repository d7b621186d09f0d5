#include "nlp/seg_hmm.h"

namespace tw::nlp::seg {
namespace {

using segfmt::kB;
using segfmt::kE;
using segfmt::kM;
using segfmt::kS;
using segfmt::kStates;

// The states that may come before each state, in increasing letter order.
constexpr int kPrev[kStates][2] = {
    /* B */ {kE, kS},
    /* E */ {kB, kM},
    /* M */ {kB, kM},
    /* S */ {kE, kS},
};

}  // namespace

void ViterbiCut(const SegData& data, const DecodedText& text, uint32_t a, uint32_t b, HmmScratch* scratch,
                std::vector<WordSpan>* out) {
  const size_t n = b - a;
  if (n == 0) return;
  scratch->v.resize(n * kStates);
  scratch->from.resize(n * kStates);
  scratch->path.resize(n);
  double* v = scratch->v.data();
  uint8_t* from = scratch->from.data();
  const double* emit0 = data.emit + size_t{text.ids[a]} * kStates;
  for (int s = 0; s < kStates; ++s) v[s] = data.start[s] + emit0[s];
  for (size_t t = 1; t < n; ++t) {
    const double* em = data.emit + size_t{text.ids[a + t]} * kStates;
    const double* prev = v + (t - 1) * kStates;
    double* cur = v + t * kStates;
    for (int s = 0; s < kStates; ++s) {
      // Sum in the order prob + transition + emission for every candidate, then take the best;
      // on equal values the later letter (the higher index) wins.
      const int p0 = kPrev[s][0], p1 = kPrev[s][1];
      const double x0 = prev[p0] + data.trans[p0][s] + em[s];
      const double x1 = prev[p1] + data.trans[p1][s] + em[s];
      if (x1 >= x0) {
        cur[s] = x1;
        from[t * kStates + s] = static_cast<uint8_t>(p1);
      } else {
        cur[s] = x0;
        from[t * kStates + s] = static_cast<uint8_t>(p0);
      }
    }
  }
  // The last character ends a word: E or S, S on a tie.
  const double* last = v + (n - 1) * kStates;
  int state = last[kS] >= last[kE] ? kS : kE;
  uint8_t* path = scratch->path.data();
  for (size_t t = n; t-- > 0;) {
    path[t] = static_cast<uint8_t>(state);
    if (t > 0) state = from[t * kStates + state];
  }
  // B opens a word, E closes it, S stands alone; what follows the last close is one word.
  uint32_t begin = a, next = a;
  for (size_t t = 0; t < n; ++t) {
    const uint32_t i = a + static_cast<uint32_t>(t);
    switch (path[t]) {
      case kB:
        begin = i;
        break;
      case kE:
        out->emplace_back(begin, i + 1);
        next = i + 1;
        break;
      case kS:
        out->emplace_back(i, i + 1);
        next = i + 1;
        break;
      default:
        break;
    }
  }
  if (next < b) out->emplace_back(next, b);
}

void HmmCut(const SegData& data, const DecodedText& text, uint32_t a, uint32_t b, HmmScratch* scratch,
            std::vector<WordSpan>* out) {
  const char32_t* cp = text.cps.data();
  uint32_t i = a;
  while (i < b) {
    uint32_t j = i;
    if (IsHan(cp[i])) {
      while (j < b && IsHan(cp[j])) ++j;
      ViterbiCut(data, text, i, j, scratch, out);
    } else if (IsAsciiAlnum(cp[i])) {
      // digits "." digits first, else a run of letters and digits.
      uint32_t d = i;
      while (d < b && IsAsciiDigit(cp[d])) ++d;
      if (d > i && d + 1 < b && cp[d] == '.' && IsAsciiDigit(cp[d + 1])) {
        j = d + 1;
        while (j < b && IsAsciiDigit(cp[j])) ++j;
      } else {
        while (j < b && IsAsciiAlnum(cp[j])) ++j;
      }
      out->emplace_back(i, j);
    } else {
      ++j;
      while (j < b && !IsHan(cp[j]) && !IsAsciiAlnum(cp[j])) ++j;
      out->emplace_back(i, j);
    }
    i = j;
  }
}

}  // namespace tw::nlp::seg
