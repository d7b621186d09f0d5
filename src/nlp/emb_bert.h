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
// Threads: the encoder runs on the thread team it is handed (emb_team.h): the caller and the
// team's helpers share every step: each weight product by units of a panel of output columns × a
// block of rows (with OpenBLAS, blocks of output columns), attention by heads, the element-wise
// steps by rows. Each row, head and unit is computed by the same code whichever thread takes it,
// so vectors do not depend on the split (with OpenBLAS's products, whose column blocks follow the
// team's size, only within float rounding). OpenBLAS must run single-threaded inside the units
// (the embedder sets it so when it opens).
//
// Thread safety: the config, weights and packed products are read-only and shared; a
// BertWorkspace belongs to one call at a time (the caller serialises its use).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "nlp/emb_gemm.h"
#include "nlp/emb_team.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {

// Scratch buffers of one forward pass. They grow to the largest batch seen and are kept, since
// touching freshly mapped memory costs far more than the arithmetic on it here.
// Sequence lengths are rounded up to a multiple of this for attention's kernels.
inline constexpr int kAttentionLengthStep = 16;
inline int AttentionKernelLength(int L) { return (L + kAttentionLengthStep - 1) / kAttentionLengthStep * kAttentionLengthStep; }

struct BertWorkspace {
  std::vector<float> x;          // [n, H]   hidden states
  std::vector<float> qkv;        // [n, 3H]  fused projections
  std::vector<float> ctx;        // [n, H]   attention context / sub-layer output
  std::vector<float> inter;      // [r, I]   feed-forward activations for a block of r rows
  std::vector<std::vector<float>> scores;  // [L', L'] attention probabilities of one head, per thread
  std::vector<std::vector<float>> keys;    // [d, L'] one head's keys, transposed and scaled, per thread
  std::vector<std::vector<float>> heads;   // [L', d] one head's context before it goes to ctx, per thread
  // Attention's two kernels for sequences of L tokens run at the kernel length L' =
  // AttentionKernelLength(L) (the padding takes no part in any sum that is kept), at index L';
  // dispatched by the first pass that meets the length and kept. Rounding the lengths keeps the
  // generated kernels to a few dozen, where one per length would take over a thousand.
  struct AttentionKernels {
    bool dispatched = false;
    EmbKernel scores = nullptr;   // keys' [L', d] · q' [d, L']
    EmbKernel context = nullptr;  // v' [d, L'] · scores' [L', L']
  };
  std::vector<AttentionKernels> attention;
};

// The linear layers' weights prepared for the products (see emb_gemm.h); immutable once
// prepared and shared read-only like the weights they point into.
struct BertLayerProducts {
  PackedLinear qkv, attn_out, inter, out;
};
struct BertProducts {
  EmbProducts kind = EmbProducts::kLibxsmm;
  EmbCpu cpu;  // what the kernels were chosen for
  std::vector<BertLayerProducts> layers;
};
void PrepareBertProducts(const BertConfig& cfg, const BertWeights& w, EmbProducts kind, const EmbCpu& cpu,
                         BertProducts* p);

// Rows of the feed-forward block computed at once; bounds the size of BertWorkspace::inter.
inline constexpr int kFfnBlockRows = 512;

// A place where a pass may stop between two slices of its work, e.g. to let a more urgent pass
// have the thread team. fn(ctx) is called on the calling thread with no unit in flight; when it
// returns the pass goes on. It is called before each step, and within a step as soon as
// `waiting` says someone waits, so the wait lasts about one unit of work.
struct BertPause {
  void (*fn)(void* ctx) = nullptr;
  void* ctx = nullptr;
  // When given: once it is non-zero, the team takes no further unit of the step at hand (a unit is
  // a panel of a product's block of rows, or one head of one sequence: well under a millisecond)
  // and the pass goes to a pause point at once, then on with the step's remaining units.
  const std::atomic<int>* waiting = nullptr;
  // A second flag that acts like `waiting` (the server's questions in their own part), or nullptr.
  const std::atomic<int>* also = nullptr;
};

// Encodes a batch: ids holds the token ids of all sequences back to back, starts[b] is the first
// row of sequence b and starts[B] == total rows; every sequence has at least one token and at
// most max_position_embeddings tokens, and every id is below vocab_size (REQUIRES). Writes B
// pooled, normalised vectors of H floats to out. team, when given, shares the work (its size
// fixes the per-thread buffers of ws); nullptr runs everything on the calling thread. pause, when
// given, is called between slices of the work (see BertPause); the vectors are the same with or
// without it.
void BertForward(const BertConfig& cfg, const BertWeights& w, const BertProducts& products, const int32_t* ids,
                 const int32_t* starts, int batch, BertTeam* team, BertWorkspace* ws, float* out,
                 const BertPause* pause = nullptr);

// Element-wise kernels, exposed for tests.
// The exact GELU 0.5·x·(1 + erf(x/√2)) with an erf approximation accurate to float precision.
float EmbGelu(float x);
// exp(x) for x ≤ 0 as softmax uses it, to about 2 ulp.
float EmbExp(float x);

}  // namespace tw::nlp
