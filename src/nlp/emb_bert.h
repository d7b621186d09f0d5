// The BERT encoder forward pass in 32-bit floats, with mean pooling and L2 normalisation.
//
// Sequences of a batch are packed one after another (no padding rows): the linear layers run
// over all rows of the batch in one matrix product each, attention runs per sequence and head
// over that sequence's own rows only, and pooling averages each sequence's own rows. A batch
// therefore gives the same vectors as encoding its sequences one at a time.
//
// Threads: the matrix products of the linear layers use OpenBLAS's own threads. The rest (the
// per-head attention products, softmax, GELU, LayerNorm) the library would leave on one core;
// when OpenBLAS runs with two or more threads, a helper thread owned by the workspace takes a
// share of that work. Each row and each head is computed by the same code whichever thread
// takes it, so vectors do not depend on the split.
//
// Thread safety: the config and weights are read-only and shared; a BertWorkspace belongs to one
// call at a time (the caller serialises its use). BertForward lowers OpenBLAS's process-wide
// thread count to one around the small per-head products and restores it afterwards, so calls
// must not overlap with other OpenBLAS users in the process (the engine is the only one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "nlp/emb_weights.h"

namespace tw::nlp {

// A second thread for work split into numbered units. Run hands units out one chunk at a time
// to the caller and the helper, so a helper that wakes late only takes what is left; when the
// caller has finished every unit before the helper woke, the helper is not waited for.
class BertHelper {
 public:
  BertHelper();
  ~BertHelper();
  BertHelper(const BertHelper&) = delete;
  BertHelper& operator=(const BertHelper&) = delete;

  // Calls fn(ctx, who, begin, end) over [0, units) in chunks of `chunk` units, on this thread
  // (who 0) and the helper (who 1); returns when every unit is done.
  void Run(int units, int chunk, void (*fn)(void* ctx, int who, int begin, int end), void* ctx);

  template <class F>
  void Run(int units, int chunk, F&& f) {
    using Fn = std::remove_reference_t<F>;
    Run(units, chunk, [](void* c, int who, int b, int e) { (*static_cast<Fn*>(c))(who, b, e); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

 private:
  enum Phase : int { kIdle, kPosted, kTaken, kDone, kStop };
  void Loop();
  void Work(int who);

  void (*fn_)(void*, int, int, int) = nullptr;
  void* ctx_ = nullptr;
  int units_ = 0, chunk_ = 1;
  std::atomic<int> next_{0};
  std::atomic<int> phase_{kIdle};
  std::thread thread_;
};

// Scratch buffers of one forward pass. They grow to the largest batch seen and are kept, since
// touching freshly mapped memory costs far more than the arithmetic on it here.
struct BertWorkspace {
  std::vector<float> x;          // [n, H]   hidden states
  std::vector<float> qkv;        // [n, 3H]  fused projections
  std::vector<float> ctx;        // [n, H]   attention context / sub-layer output
  std::vector<float> inter;      // [r, I]   feed-forward activations for a block of r rows
  std::vector<float> scores[2];  // [L, L]   attention probabilities of one head, per thread
  std::unique_ptr<BertHelper> helper;  // started by the first pass that runs on several threads
};

// Rows of the feed-forward block computed at once; bounds the size of BertWorkspace::inter.
inline constexpr int kFfnBlockRows = 512;

// Encodes a batch: ids holds the token ids of all sequences back to back, starts[b] is the first
// row of sequence b and starts[B] == total rows; every sequence has at least one token and at
// most max_position_embeddings tokens, and every id is below vocab_size (REQUIRES). Writes B
// pooled, normalised vectors of H floats to out.
void BertForward(const BertConfig& cfg, const BertWeights& w, const int32_t* ids,
                 const int32_t* starts, int batch, BertWorkspace* ws, float* out);

// Element-wise kernels, exposed for tests.
// The exact GELU 0.5·x·(1 + erf(x/√2)) with an erf approximation accurate to float precision.
float EmbGelu(float x);
// exp(x) for x ≤ 0 as softmax uses it, to about 2 ulp.
float EmbExp(float x);

}  // namespace tw::nlp
