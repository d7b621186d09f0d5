// segmenter_cut: the segmenter as a filter, for the conformance test.
//
//   segmenter_cut cut        each input line -> its words, separated by U+001F, one line each
//   segmenter_cut join       each input line -> WordCutString of it
//   segmenter_cut dict       the dictionary as loaded: "word frequency tag" a line
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "nlp/segmenter.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const tw::nlp::SegData* data = nullptr;
  tw::Status st = tw::nlp::LoadBuiltinSegData(&data);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  tw::nlp::Segmenter seg(*data);
  std::ios::sync_with_stdio(false);
  if (mode == "dict") {
    seg.ForEachWord([](std::string_view w, const tw::nlp::DictEntry& e) {
      char freq[64];
      if (e.freq == std::floor(e.freq) && std::fabs(e.freq) < 1e15)
        std::snprintf(freq, sizeof freq, "%.0f", e.freq);
      else
        std::snprintf(freq, sizeof freq, "%.17g", e.freq);
      std::cout << w << ' ' << freq << ' ' << e.pos << '\n';
    });
    return 0;
  }
  if (mode != "cut" && mode != "join") {
    std::cerr << "usage: segmenter_cut cut|join|dict < lines\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (mode == "join") {
      std::cout << seg.WordCutString(line) << '\n';
      continue;
    }
    bool first = true;
    for (const std::string& w : seg.Cut(line)) {
      if (!first) std::cout << '\x1f';
      first = false;
      std::cout << w;
    }
    std::cout << '\n';
  }
  return 0;
}
