// Encoder throughput of our engine for a model folder, one line of JSON per measured shape.
//
//   emb_bench --model DIR --threads N [--lens 32,128,512] [--batches 1,16] [--seconds 1.5]
//   emb_bench --sgemm --threads N        sgemm GFLOP/s at a large square and at the FFN shape
//   emb_bench --model DIR --memory       peak resident memory after loading and encoding
//   emb_bench --linear-bound --threads N [--lens ..] [--batches ..]
//                                        seq/s of the linear layers' products alone (bge-small-zh
//                                        shape, the engine's call form, the BLAS's own threads):
//                                        on one thread, a ceiling for any encoder whose matrix
//                                        products go through this BLAS
//
// Texts are built from single Chinese characters separated by spaces so that each tokenises to
// exactly the wanted length ([CLS] + characters + [SEP]); tokenising is part of the measured time.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "nlp/embedder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Characters of the vocabulary that are single whole tokens (CJK ideographs).
std::vector<std::string> HanTokens(const tw::nlp::EmbTokenizer& tok) {
  std::vector<std::string> out;
  for (size_t i = 0; i < tok.vocab_size(); ++i) {
    const std::string& t = tok.token(static_cast<int32_t>(i));
    const std::u32string cps = tw::utf8::Decode(t);
    if (cps.size() == 1 && cps[0] >= 0x4E00 && cps[0] <= 0x9FFF) out.push_back(t);
  }
  return out;
}

std::vector<std::string> MakeTexts(const std::vector<std::string>& han, int len, int batch, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int b = 0; b < batch; ++b) {
    std::string t;
    for (int i = 0; i < len - 2; ++i) {
      t += han[rng() % han.size()];
      t += ' ';
    }
    texts.push_back(t);
  }
  return texts;
}

// Runs fn until `seconds` have passed and at least min_iters runs are done; returns runs per second.
template <class F>
double RunsPerSecond(F&& fn, double seconds, int min_iters) {
  int iters = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  while (secs < seconds || iters < min_iters) {
    fn();
    ++iters;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return iters / secs;
}

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void Sgemm(int threads) {
  struct Shape {
    const char* name;
    int m, n, k;
    bool trans_b;
  } shapes[] = {{"square2048", 2048, 2048, 2048, false}, {"ffn_2048x2048x512", 2048, 2048, 512, true}};
  for (const auto& s : shapes) {
    std::vector<float> a(static_cast<size_t>(s.m) * s.k, 0.5f), b(static_cast<size_t>(s.k) * s.n, 0.25f),
        c(static_cast<size_t>(s.m) * s.n);
    auto run = [&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, s.trans_b ? CblasTrans : CblasNoTrans, s.m, s.n, s.k, 1.0f,
                  a.data(), s.k, b.data(), s.trans_b ? s.k : s.n, 0.0f, c.data(), s.n);
    };
    run();
    const double gflops = 2.0 * s.m * s.n * s.k * RunsPerSecond(run, 1.5, 3) / 1e9;
    std::printf("{\"impl\":\"sgemm\",\"shape\":\"%s\",\"threads\":%d,\"gflops\":%.1f}\n", s.name, threads, gflops);
  }
}

// The 16 products of one forward pass (4 layers × qkv, attention output, FFN in, FFN out) over
// n = len·batch rows, each layer's weights in their own memory as in the model.
void LinearBound(int threads, const std::vector<int>& lens, const std::vector<int>& batches, double seconds) {
  constexpr int H = 512, I = 2048, kLayers = 4;
  const int shapes[4][2] = {{H, 3 * H}, {H, H}, {H, I}, {I, H}};  // in, out
  std::vector<std::vector<float>> w;
  for (int l = 0; l < kLayers; ++l) {
    for (const auto& s : shapes) w.emplace_back(static_cast<size_t>(s[0]) * s[1], 0.01f);
  }
  for (int len : lens) {
    for (int batch : batches) {
      const int n = len * batch;
      std::vector<float> x(static_cast<size_t>(n) * I, 0.5f), y(static_cast<size_t>(n) * I, 0.0f);
      auto run = [&] {
        for (size_t i = 0; i < w.size(); ++i) {
          const int in = shapes[i % 4][0], out = shapes[i % 4][1];
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x.data(), in, w[i].data(), in,
                      1.0f, y.data(), out);
        }
      };
      run();
      std::printf("{\"impl\":\"linear_only\",\"threads\":%d,\"len\":%d,\"batch\":%d,\"seq_per_s\":%.2f}\n",
                  threads, len, batch, RunsPerSecond(run, seconds, 2) * batch);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  int threads = 1;
  std::vector<int> lens = {32, 128, 512}, batches = {1, 16};
  double seconds = 1.5;
  bool sgemm = false, memory = false, linear_bound = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--model") model = next();
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--lens") lens = ParseList(next());
    else if (a == "--batches") batches = ParseList(next());
    else if (a == "--seconds") seconds = std::stod(next());
    else if (a == "--sgemm") sgemm = true;
    else if (a == "--memory") memory = true;
    else if (a == "--linear-bound") linear_bound = true;
  }
  openblas_set_num_threads(threads);
  if (sgemm) {
    Sgemm(threads);
    return 0;
  }
  if (linear_bound) {
    LinearBound(threads, lens, batches, seconds);
    return 0;
  }
  std::unique_ptr<tw::nlp::Embedder> engine;
  const auto t_open = Clock::now();
  tw::Status st = tw::nlp::Embedder::Open(model, &engine);
  if (!st.ok()) {
    std::fprintf(stderr, "open: %s\n", st.message().c_str());
    return 1;
  }
  const double open_s = std::chrono::duration<double>(Clock::now() - t_open).count();
  const std::vector<std::string> han = HanTokens(engine->tokenizer());
  if (memory) {
    std::vector<float> v;
    std::vector<std::vector<float>> vs;
    (void)engine->Embed(MakeTexts(han, 512, 1, 1)[0], &v);
    (void)engine->EmbedBatch(MakeTexts(han, 128, 16, 2), &vs);
    (void)engine->EmbedBatch(MakeTexts(han, 512, 16, 3), &vs);
    std::printf("{\"impl\":\"tidewell\",\"open_seconds\":%.3f,\"peak_rss_mib\":%.1f}\n", open_s,
                static_cast<double>(PeakRssKiB()) / 1024.0);
    return 0;
  }
  for (int len : lens) {
    for (int batch : batches) {
      const auto texts = MakeTexts(han, len, batch, static_cast<uint32_t>(len * 100 + batch));
      std::vector<float> v;
      std::vector<std::vector<float>> vs;
      auto run = [&] {
        tw::Status s = batch == 1 ? engine->Embed(texts[0], &v) : engine->EmbedBatch(texts, &vs);
        if (!s.ok()) {
          std::fprintf(stderr, "embed: %s\n", s.message().c_str());
          std::exit(1);
        }
      };
      run();  // warm-up: buffers grown, pages touched
      const double seq_s = RunsPerSecond(run, seconds, 2) * batch;
      std::printf("{\"impl\":\"tidewell\",\"threads\":%d,\"len\":%d,\"batch\":%d,\"seq_per_s\":%.2f,"
                  "\"tok_per_s\":%.1f}\n", threads, len, batch, seq_s, seq_s * len);
      std::fflush(stdout);
    }
  }
  return 0;
}
