// The BERT encoder forward pass in 32-bit floats, with mean pooling and L2 normalisation.
//
// Sequences of a batch are packed one after another (no padding rows): the linear layers run
// over all rows of the batch in one matrix product each, attention runs per sequence and head
// over that sequence's own rows only, and pooling averages each sequence's own rows. A batch
// therefore gives the same vectors as encoding its sequences one at a time.
//
// Products: the linear layers' products and attention's two products per head run on libxsmm's
// JIT kernels for this processor (emb_gemm.h), the bias and residual put into each unit's block of
// the output just before its product and GELU applied just after, while the block is in the
// cache. With EmbProducts::kOpenBlas every product goes through OpenBLAS's sgemm instead.
//
// Threads: the encoder runs on as many threads as OpenBLAS was set to use when the first pass
// ran (OPENBLAS_NUM_THREADS, else one per core), with its own team: the caller and helpers
// owned by the workspace. The first pass sets OpenBLAS itself to one thread for good; libxsmm
// has no threads of its own. Every step is shared by the team: each weight product by units of
// a panel of output columns × a block of rows (with OpenBLAS, blocks of output columns),
// attention by heads, the element-wise steps by rows. (With OpenBLAS's own threads for the
// products, its idle workers spin for tens of milliseconds after each product and took a fifth
// of the CPU from the steps in between.) Each row, head and unit is computed by the same code
// whichever thread takes it, so vectors do not depend on the split.
//
// Thread safety: the config, weights and packed products are read-only and shared; a
// BertWorkspace belongs to one call at a time (the caller serialises its use). OpenBLAS's thread
// count is process-wide, so the engine must be the process's only OpenBLAS user (it is).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "nlp/emb_gemm.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {

// The threads of the forward pass: the caller and `helpers` more. Run hands numbered units
// out one chunk at a time to whoever is free, so a helper that wakes late only takes what is
// left, and the caller waits only for helpers that joined before it ran out of units.
class BertTeam {
 public:
  explicit BertTeam(int helpers);
  ~BertTeam();
  BertTeam(const BertTeam&) = delete;
  BertTeam& operator=(const BertTeam&) = delete;

  // The caller plus the helpers.
  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls fn(ctx, who, begin, end) over [0, units) in chunks of `chunk` units, on this thread
  // (who 0) and the helpers (who 1 .. size()-1); returns when every unit is done. One Run at a
  // time.
  void Run(int units, int chunk, void (*fn)(void* ctx, int who, int begin, int end), void* ctx);

  template <class F>
  void Run(int units, int chunk, F&& f) {
    using Fn = std::remove_reference_t<F>;
    Run(units, chunk, [](void* c, int who, int b, int e) { (*static_cast<Fn*>(c))(who, b, e); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

 private:
  static constexpr uint32_t kClosed = 1u << 31;
  void Loop(int who);
  void Work(int who);

  // The task; written by Run before it opens the gate.
  void (*fn_)(void*, int, int, int) = nullptr;
  void* ctx_ = nullptr;
  int units_ = 0, chunk_ = 1;
  std::atomic<int> next_{0};          // first unit not yet handed out
  std::atomic<uint32_t> epoch_{0};    // counts tasks; helpers wait for it to change
  std::atomic<uint32_t> gate_{kClosed};  // helpers that joined the task; kClosed once the caller is done
  std::atomic<uint32_t> finished_{0};    // helpers that joined and are done
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Scratch buffers of one forward pass. They grow to the largest batch seen and are kept, since
// touching freshly mapped memory costs far more than the arithmetic on it here.
struct BertWorkspace {
  std::vector<float> x;          // [n, H]   hidden states
  std::vector<float> qkv;        // [n, 3H]  fused projections
  std::vector<float> ctx;        // [n, H]   attention context / sub-layer output
  std::vector<float> inter;      // [r, I]   feed-forward activations for a block of r rows
  std::vector<std::vector<float>> scores;  // [L, L] attention probabilities of one head, per thread
  std::vector<std::vector<float>> keys;    // [d, L] one head's keys, transposed and scaled, per thread
  std::unique_ptr<BertTeam> team;  // started by the first pass when the engine has several threads
};

// The linear layers' weights prepared for the products (see emb_gemm.h); immutable once
// prepared and shared read-only like the weights they point into.
struct BertLayerProducts {
  PackedLinear qkv, attn_out, inter, out;
};
struct BertProducts {
  EmbProducts kind = EmbProducts::kLibxsmm;
  std::vector<BertLayerProducts> layers;
};
void PrepareBertProducts(const BertConfig& cfg, const BertWeights& w, EmbProducts kind, BertProducts* p);

// Rows of the feed-forward block computed at once; bounds the size of BertWorkspace::inter.
inline constexpr int kFfnBlockRows = 512;

// Encodes a batch: ids holds the token ids of all sequences back to back, starts[b] is the first
// row of sequence b and starts[B] == total rows; every sequence has at least one token and at
// most max_position_embeddings tokens, and every id is below vocab_size (REQUIRES). Writes B
// pooled, normalised vectors of H floats to out.
void BertForward(const BertConfig& cfg, const BertWeights& w, const BertProducts& products, const int32_t* ids,
                 const int32_t* starts, int batch, BertWorkspace* ws, float* out);

// Element-wise kernels, exposed for tests.
// The exact GELU 0.5·x·(1 + erf(x/√2)) with an erf approximation accurate to float precision.
float EmbGelu(float x);
// exp(x) for x ≤ 0 as softmax uses it, to about 2 ulp.
float EmbExp(float x);

}  // namespace tw::nlp
