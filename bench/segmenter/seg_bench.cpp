// segmenter_bench: load time, throughput and peak memory of our segmenter, one call per line.
//
//   segmenter_bench CORPUS [--mode cut|string] [--repeat N]
//
// Prints one JSON line: {"name", "load_ms", "bytes", "seconds", "mb_per_s", "cpu_mb_per_s", "words",
// "peak_rss_kb"}; cpu_mb_per_s counts the process's CPU time, steadier on a shared machine.
// "cut" returns every word (like the peers' cut); "string" is WordCutString (stop words removed,
// joined), the call the server makes.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "nlp/segmenter.h"

namespace {

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: segmenter_bench CORPUS [--mode cut|string] [--repeat N]\n";
    return 2;
  }
  std::string mode = "cut";
  int repeat = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  std::vector<std::string> lines;
  size_t bytes = 0;
  {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "cannot open " << argv[1] << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      bytes += line.size();
      lines.push_back(std::move(line));
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::unique_ptr<tw::nlp::Segmenter> segmenter;
  tw::Status st = tw::nlp::InitSegmenter(&segmenter);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  tw::nlp::Segmenter& seg = *segmenter;
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  auto cpu_now = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  };
  size_t words = 0;
  const double c1 = cpu_now();
  const auto t1 = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (const std::string& line : lines) {
      if (mode == "string")
        words += seg.WordCutString(line).size();
      else
        words += seg.Cut(line).size();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
  const double cpu_secs = cpu_now() - c1;
  std::printf(
      "{\"name\": \"tidewell (%s)\", \"load_ms\": %.2f, \"bytes\": %zu, \"seconds\": %.4f, "
      "\"mb_per_s\": %.3f, \"cpu_mb_per_s\": %.3f, \"words\": %zu, \"peak_rss_kb\": %ld}\n",
      mode == "string" ? "WordCutString" : "cut", load_ms, bytes * repeat, secs,
      static_cast<double>(bytes) * repeat / 1e6 / secs,
      static_cast<double>(bytes) * repeat / 1e6 / cpu_secs, words, PeakRssKb());
  return 0;
}
