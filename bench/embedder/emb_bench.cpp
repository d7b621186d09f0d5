// Encoder throughput of our engine for a model folder, one line of JSON per measured shape.
//
//   emb_bench --model DIR --threads N [--shapes 1x32,1x128,1x512,16x128] [--seconds 1.5]
//             [--products libxsmm|openblas]
//   emb_bench --sgemm --threads N        OpenBLAS sgemm GFLOP/s at a large square and the FFN shape
//   emb_bench --model DIR --memory       start time and peak resident memory after encoding
//   emb_bench --linear-bound --threads N [--shapes ..]
//                                        seq/s of the linear layers' products alone through
//                                        OpenBLAS (bge-small-zh shape, its own threads)
//   emb_bench --ceiling --threads N [--shapes ..]
//                                        GFLOP/s of the 16 weight products of one forward on the
//                                        engine's own product code (packed weights, JIT kernels,
//                                        the encoder's thread team), nothing else: the most the
//                                        chosen library gives on the encoder's own shapes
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
#include "nlp/emb_bert.h"
#include "nlp/emb_gemm.h"
#include "nlp/emb_team.h"
#include "nlp/embedder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  int batch, len;
};

// "1x32,16x128" → {1, 32}, {16, 128}
std::vector<Shape> ParseShapes(const std::string& s) {
  std::vector<Shape> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const size_t x = item.find('x');
    if (x == std::string::npos) {
      std::fprintf(stderr, "bad shape %s (batch x length)\n", item.c_str());
      std::exit(2);
    }
    out.push_back({std::stoi(item.substr(0, x)), std::stoi(item.substr(x + 1))});
  }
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
void LinearBound(int threads, const std::vector<Shape>& list, double seconds) {
  constexpr int H = 512, I = 2048, kLayers = 4;
  const int shapes[4][2] = {{H, 3 * H}, {H, H}, {H, I}, {I, H}};  // in, out
  std::vector<std::vector<float>> w;
  for (int l = 0; l < kLayers; ++l) {
    for (const auto& s : shapes) w.emplace_back(static_cast<size_t>(s[0]) * s[1], 0.01f);
  }
  for (const Shape& sh : list) {
    const int n = sh.len * sh.batch;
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
                threads, sh.len, sh.batch, RunsPerSecond(run, seconds, 2) * sh.batch);
    std::fflush(stdout);
  }
}

// The same 16 products on the engine's own product code: weights packed as the engine packs
// them, units of a panel × 256 rows shared by a team of `threads` as the encoder shares them.
void Ceiling(int threads, const std::vector<Shape>& list, double seconds) {
  constexpr int H = 512, I = 2048, kLayers = 4, kBlockRows = 256;
  const int shapes[4][2] = {{H, 3 * H}, {H, H}, {H, I}, {I, H}};  // in, out
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<std::vector<float>> w;
  std::vector<tw::nlp::PackedLinear> packed(kLayers * 4);
  const tw::nlp::EmbCpu cpu = tw::nlp::DetectEmbCpu();
  for (int i = 0; i < kLayers * 4; ++i) {
    const auto& s = shapes[i % 4];
    w.emplace_back(static_cast<size_t>(s[0]) * s[1]);
    for (float& v : w.back()) v = u(rng);
    packed[i].Pack(w.back().data(), s[1], s[0], tw::nlp::EmbProducts::kLibxsmm, cpu);
  }
  std::unique_ptr<tw::nlp::BertTeam> team;
  if (threads > 1) team = std::make_unique<tw::nlp::BertTeam>(threads - 1);
  double flops_per_row = 0;
  for (const auto& s : shapes) flops_per_row += 2.0 * s[0] * s[1] * kLayers;
  for (const Shape& sh : list) {
    const int n = sh.len * sh.batch;
    std::vector<float> x(static_cast<size_t>(n) * I), y(static_cast<size_t>(n) * I, 0.0f);
    for (float& v : x) v = u(rng);
    auto run = [&] {
      for (const tw::nlp::PackedLinear& p : packed) {
        const int blocks = (n + kBlockRows - 1) / kBlockRows, panels = p.panels();
        auto units = [&](int, int b, int e) {
          for (int k = b; k < e; ++k) {
            const int r0 = k / panels * kBlockRows;
            p.MulAcc(x.data(), r0, std::min(n, r0 + kBlockRows), k % panels, k % panels + 1, y.data());
          }
        };
        if (team) {
          team->Run(blocks * panels, 1, units);
        } else {
          units(0, 0, blocks * panels);
        }
      }
    };
    run();
    const double rate = RunsPerSecond(run, seconds, 2);
    std::printf("{\"impl\":\"ceiling\",\"isa\":\"%s\",\"threads\":%d,\"len\":%d,\"batch\":%d,"
                "\"gflops\":%.1f,\"seq_per_s\":%.2f}\n",
                cpu.isa.c_str(), threads, sh.len, sh.batch, rate * flops_per_row * n / 1e9,
                rate * sh.batch);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  int threads = 1;
  std::vector<Shape> shapes = ParseShapes("1x32,1x128,1x512,16x128");
  double seconds = 1.5;
  bool sgemm = false, memory = false, linear_bound = false, ceiling = false;
  tw::nlp::EmbProducts products = tw::nlp::EmbProducts::kLibxsmm;
  std::string impl = "tidewell";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--model") model = next();
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--shapes") shapes = ParseShapes(next());
    else if (a == "--seconds") seconds = std::stod(next());
    else if (a == "--sgemm") sgemm = true;
    else if (a == "--memory") memory = true;
    else if (a == "--linear-bound") linear_bound = true;
    else if (a == "--ceiling") ceiling = true;
    else if (a == "--products") {
      const std::string v = next();
      if (v == "openblas") {
        products = tw::nlp::EmbProducts::kOpenBlas;
        impl = "tidewell_openblas";
      } else if (v != "libxsmm") {
        std::fprintf(stderr, "--products: libxsmm or openblas\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  openblas_set_num_threads(threads);
  if (sgemm) {
    Sgemm(threads);
    return 0;
  }
  if (linear_bound) {
    LinearBound(threads, shapes, seconds);
    return 0;
  }
  if (ceiling) {
    openblas_set_num_threads(1);
    Ceiling(threads, shapes, seconds);
    return 0;
  }
  std::unique_ptr<tw::nlp::Embedder> engine;
  const auto t_open = Clock::now();
  tw::Status st = tw::nlp::Embedder::Open(model, &engine, nullptr, products, threads);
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
    std::printf("{\"impl\":\"%s\",\"isa\":\"%s\",\"open_seconds\":%.3f,\"peak_rss_mib\":%.1f}\n",
                impl.c_str(), engine->cpu().isa.c_str(), open_s, static_cast<double>(PeakRssKiB()) / 1024.0);
    return 0;
  }
  for (const Shape& sh : shapes) {
    const int len = sh.len, batch = sh.batch;
    {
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
      std::printf("{\"impl\":\"%s\",\"threads\":%d,\"len\":%d,\"batch\":%d,\"seq_per_s\":%.2f,"
                  "\"tok_per_s\":%.1f}\n", impl.c_str(), threads, len, batch, seq_s, seq_s * len);
      std::fflush(stdout);
    }
  }
  return 0;
}
