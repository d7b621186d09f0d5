// Dimension letters used below:
//   n  rows of the batch (all tokens of all sequences, packed)
//   L  tokens of one sequence        H  hidden size        I  intermediate size
//   A  attention heads               d  head size = H / A
// Matrices are row-major; `ld` is a row stride in floats.

#include "nlp/emb_bert.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// Hot element-wise loops get an AVX2+FMA clone beside the baseline one; the loader picks the
// clone the processor supports. Reductions use `omp simd` (compiled with -fopenmp-simd, no
// OpenMP runtime) so they vectorise without relaxing float semantics elsewhere.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TW_EMB_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TW_EMB_KERNEL
#endif
#define TW_EMB_INLINE inline __attribute__((always_inline))
// The widest loops (GELU, softmax's exponentials) also have a sixteen-wide AVX-512 form, taken
// when the products run on AVX-512 kernels too (so holding libxsmm to AVX2 runs everything as a
// processor without AVX-512 would).
#if defined(__x86_64__) && defined(__GNUC__)
#define TW_EMB_AVX512 1
#define TW_EMB_AVX512_FN __attribute__((target("arch=x86-64-v4")))
#endif

namespace tw::nlp {
namespace {

// Eight floats as one value (GCC/Clang vector extension): the vector loops are written with it
// because the compiler otherwise turns the clamps into branches and stops vectorising.
typedef float V8f __attribute__((vector_size(32)));

// The kernels below are written once for T = float (tails, tests) and T = V8f (the loops). Value
// selects (not std::min/max references) keep them branch-free.

// exp(x) = 2^m · exp(r), m = round(x·log2 e), r = x - m·ln 2 in [-ln2/2, ln2/2]; a degree-6
// polynomial gives exp(r) (Cephes coefficients). Sets *m and *exp_r. REQUIRES: x within
// [-87, 88]. (Arguments by reference: vector values in signatures would depend on the target's
// ABI.)
template <class T>
TW_EMB_INLINE void ExpOfReduced(const T& x, T* m, T* exp_r) {
  constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
  *m = (x * 1.44269504088896341f + kRound) - kRound;
  T r = x - *m * 0.693359375f;
  r = r - *m * -2.12194440e-4f;
  T p = T{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  *exp_r = p * r * r + r + 1.0f;
}

TW_EMB_INLINE float ExpImpl(float x) {
  x = x < -87.0f ? -87.0f : x;
  x = x > 88.0f ? 88.0f : x;
  float m, p;
  ExpOfReduced(x, &m, &p);
  const int32_t e = static_cast<int32_t>(m) + 127;
  return p * std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

// *v = exp(*v) for v ≤ 88, ExpImpl lane by lane; V holds floats and Vi as many int32s.
template <class V, class Vi>
TW_EMB_INLINE void ExpVec(V* v) {
  const V lo = V{} - 87.0f;
  V x = *v;
  x = x < lo ? lo : x;
  V m, p;
  ExpOfReduced(x, &m, &p);
  const Vi e = (__builtin_convertvector(m, Vi) + 127) << 23;
  V scale;
  std::memcpy(&scale, &e, sizeof scale);
  *v = p * scale;
}
typedef int32_t V8i __attribute__((vector_size(32)));

// GELU 0.5·x·(1 + erf(x/√2)) with erf(z) as an odd rational function, z clamped to [lo, hi] =
// [-4, 4] where erf is ±1 in float. *y may be &x.
template <class T>
TW_EMB_INLINE void GeluOf(const T& x, const T& lo, const T& hi, T* y) {
  T z = x * 0.70710678118654752f;
  z = z < lo ? lo : z;
  z = z > hi ? hi : z;
  const T z2 = z * z;
  T p = T{} + -2.72614225801306e-10f;
  p = p * z2 + 2.77068142495902e-08f;
  p = p * z2 + -2.10102402082508e-06f;
  p = p * z2 + -5.69250639462346e-05f;
  p = p * z2 + -7.34990630326855e-04f;
  p = p * z2 + -2.95459980854025e-03f;
  p = p * z2 + -1.60960333262415e-02f;
  p = p * z;
  T q = T{} + -1.45660718464996e-05f;
  q = q * z2 + -2.13374055278905e-04f;
  q = q * z2 + -1.68282697438203e-03f;
  q = q * z2 + -7.37332916720468e-03f;
  q = q * z2 + -1.42647390514189e-02f;
  *y = 0.5f * x * (1.0f + p / q);
}

TW_EMB_INLINE float GeluImpl(float x) {
  float y;
  GeluOf(x, -4.0f, 4.0f, &y);
  return y;
}

#ifdef TW_EMB_AVX512
typedef float V16f __attribute__((vector_size(64)));
typedef int32_t V16i __attribute__((vector_size(64)));
#endif

template <class T>
T* Grow(std::vector<T>* v, size_t n) {
  if (v->size() < n) v->resize(n);
  return v->data();
}

// y[n, out] += x[n, in] · w[out, in]ᵀ  (PyTorch's Linear onto what y holds), y's rows ldy floats
// apart. Callers put the bias (and the residual) into y first: with beta 1 the library skips the
// pass that would zero y, and no second pass over y adds the bias afterwards.
void MatMulWtAcc(const float* x, int n, int in, const float* w, int out, int ldw, float* y, int ldy) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w, ldw, 1.0f, y, ldy);
}

// One row of LayerNorm: y = (v - mean) / sqrt(var + eps) · g + b, variance without correction.
// y may be v.
TW_EMB_INLINE void LayerNormRow(const float* v, int H, const float* g, const float* b, float eps,
                                float* y) {
  float mean = 0;
#pragma omp simd reduction(+ : mean)
  for (int k = 0; k < H; ++k) mean += v[k];
  mean /= static_cast<float>(H);
  float var = 0;
#pragma omp simd reduction(+ : var)
  for (int k = 0; k < H; ++k) {
    const float c = v[k] - mean;
    var += c * c;
  }
  var /= static_cast<float>(H);
  const float inv = 1.0f / std::sqrt(var + eps);
  for (int k = 0; k < H; ++k) y[k] = (v[k] - mean) * inv * g[k] + b[k];
}

// Rows [r0, r1) of x[·, H] = LayerNorm(y[·, H]).
TW_EMB_KERNEL void LayerNormRows(float* x, const float* y, int r0, int r1, int H, const float* g,
                                 const float* b, float eps) {
  for (int r = r0; r < r1; ++r) {
    LayerNormRow(y + static_cast<size_t>(r) * H, H, g, b, eps, x + static_cast<size_t>(r) * H);
  }
}

// y[rows, cols] = x[rows, cols] + bias[cols], both ld floats a row: a residual with the next
// product's bias, which the product then accumulates onto.
TW_EMB_KERNEL void AddBiasBlock(float* __restrict y, const float* __restrict x, int rows, int cols, int ld,
                                const float* __restrict bias) {
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<size_t>(r) * ld;
    const float* xr = x + static_cast<size_t>(r) * ld;
#pragma omp simd
    for (int k = 0; k < cols; ++k) yr[k] = xr[k] + bias[k];
  }
}

// y[rows, cols] = bias[cols] in every row, ld floats a row.
void FillBlock(float* __restrict y, int rows, int cols, int ld, const float* __restrict bias) {
  for (int r = 0; r < rows; ++r) std::memcpy(y + static_cast<size_t>(r) * ld, bias, sizeof(float) * cols);
}

// Rows [r0, r1) of x[n, H] = LayerNorm(word[id] + position[t] + token_type[0]), t counted from 0
// per sequence.
TW_EMB_KERNEL void Embed(const BertConfig& c, const BertWeights& w, const int32_t* ids,
                         const int32_t* starts, int batch, int r0, int r1, float* x) {
  const int H = c.hidden_size;
  int s = static_cast<int>(std::upper_bound(starts, starts + batch + 1, r0) - starts) - 1;
  for (int r = r0; r < r1; ++r) {
    while (r >= starts[s + 1]) ++s;
    float* xr = x + static_cast<size_t>(r) * H;
    const float* we = w.word_emb + static_cast<size_t>(ids[r]) * H;
    const float* pe = w.pos_emb + static_cast<size_t>(r - starts[s]) * H;
    for (int k = 0; k < H; ++k) xr[k] = we[k] + pe[k] + w.type_emb[k];
    LayerNormRow(xr, H, w.emb_ln_g, w.emb_ln_b, c.layer_norm_eps, xr);
  }
}

// Row-wise softmax of the first L rows of p in place, rows ld floats apart, over the first L
// columns of each row; V and Vi are the vector types of the exponentials (see ExpVec).
template <class V, class Vi>
TW_EMB_INLINE void SoftmaxRowsOf(float* p, int L, int ld) {
  constexpr int kW = sizeof(V) / sizeof(float);
  for (int i = 0; i < L; ++i) {
    float* row = p + static_cast<size_t>(i) * ld;
    float mx = row[0];
#pragma omp simd reduction(max : mx)
    for (int j = 1; j < L; ++j) mx = row[j] > mx ? row[j] : mx;
    V acc = {};
    int j = 0;
    for (; j + kW <= L; j += kW) {
      V v;
      std::memcpy(&v, row + j, sizeof v);
      v -= mx;
      ExpVec<V, Vi>(&v);
      acc += v;
      std::memcpy(row + j, &v, sizeof v);
    }
    float sum = 0;
    for (int k = 0; k < kW; ++k) sum += acc[k];
    for (; j < L; ++j) {
      row[j] = ExpImpl(row[j] - mx);
      sum += row[j];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (int k = 0; k < L; ++k) row[k] *= inv;
  }
}

TW_EMB_KERNEL void SoftmaxRows8(float* p, int L, int ld) { SoftmaxRowsOf<V8f, V8i>(p, L, ld); }

// y[rows, cols] = GELU(y), ld floats a row, V wide at a time.
template <class V>
TW_EMB_INLINE void GeluBlockOf(float* y, int rows, int cols, int ld) {
  constexpr int kW = sizeof(V) / sizeof(float);
  const V lo = V{} - 4.0f, hi = V{} + 4.0f;
  for (int r = 0; r < rows; ++r) {
    float* row = y + static_cast<size_t>(r) * ld;
    int k = 0;
    for (; k + kW <= cols; k += kW) {
      V v;
      std::memcpy(&v, row + k, sizeof v);
      GeluOf(v, lo, hi, &v);
      std::memcpy(row + k, &v, sizeof v);
    }
    for (; k < cols; ++k) row[k] = GeluImpl(row[k]);
  }
}

TW_EMB_KERNEL void GeluBlock8(float* y, int rows, int cols, int ld) { GeluBlockOf<V8f>(y, rows, cols, ld); }

#ifdef TW_EMB_AVX512
TW_EMB_AVX512_FN void SoftmaxRows16(float* p, int L, int ld) { SoftmaxRowsOf<V16f, V16i>(p, L, ld); }
TW_EMB_AVX512_FN void GeluBlock16(float* y, int rows, int cols, int ld) { GeluBlockOf<V16f>(y, rows, cols, ld); }
#endif

// The sixteen-wide forms run when the processor and the products both use AVX-512
// (EmbCpu::wide_elementwise).
void SoftmaxRows(float* p, int L, int ld, bool wide) {
#ifdef TW_EMB_AVX512
  if (wide) return SoftmaxRows16(p, L, ld);
#else
  (void)wide;
#endif
  SoftmaxRows8(p, L, ld);
}

void GeluBlock(float* y, int rows, int cols, int ld, bool wide) {
#ifdef TW_EMB_AVX512
  if (wide) return GeluBlock16(y, rows, cols, ld);
#else
  (void)wide;
#endif
  GeluBlock8(y, rows, cols, ld);
}

// One head h of self-attention over one sequence: qkv[L, 3H] (query | key | value, heads side by
// side inside each) to columns h·d.. of ctx[L, H]. Scores are scaled by 1/√d; every key of the
// sequence is visible. With JIT kernels for the sequence's length (jit, not nullptr) the head's
// keys are first copied, transposed and scaled, into keys[d, L], so both products are plain
// column-major ones:
//   scores (as column-major [L, L], i.e. row-major transposed) = keys' · q'    (k = d)
//   ctx' [d, L] = v' [d, L] · scores' [L, L]                                  (k = L)
// where x' is row-major x read as column-major.
void AttentionHead(const float* qkv, int L, int H, int A, int h, const BertWorkspace::AttentionKernels* jit,
                   bool wide, float* keys, float* heads, float* scores, float* ctx) {
  const int d = H / A;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float* q = qkv + static_cast<size_t>(h) * d;
  const float* k = q + H;
  const float* v = q + 2 * H;
  float* out = ctx + static_cast<size_t>(h) * d;
  if (jit != nullptr) {
    // The kernels run at length Lk: the keys past L are zero, so are their probabilities, and the
    // queries and values past L (the next rows of qkv, or its zeroed tail) only reach scores and
    // context columns that are dropped. Every kept sum is the one at length L, plus zeros.
    const int Lk = AttentionKernelLength(L);
    for (int j = 0; j < L; ++j) {
      const float* kj = k + static_cast<size_t>(j) * 3 * H;
      for (int c = 0; c < d; ++c) keys[static_cast<size_t>(c) * Lk + j] = kj[c] * scale;
    }
    for (int c = 0; c < d; ++c) std::fill_n(keys + static_cast<size_t>(c) * Lk + L, Lk - L, 0.0f);
    // Column-major keys [Lk, d] with leading dimension Lk: element (j, c) is keys[c·Lk + j].
    jit->scores(keys, q, scores);
    SoftmaxRows(scores, L, Lk, wide);
    for (int i = 0; i < L; ++i) std::fill_n(scores + static_cast<size_t>(i) * Lk + L, Lk - L, 0.0f);
    jit->context(v, scores, heads);
    for (int i = 0; i < L; ++i) {
      std::memcpy(out + static_cast<size_t>(i) * H, heads + static_cast<size_t>(i) * d, sizeof(float) * d);
    }
    return;
  }
  // scores[L, L] = scale · q[L, d] · k[L, d]ᵀ
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, L, d, scale, q, 3 * H, k, 3 * H, 0.0f,
              scores, L);
  SoftmaxRows(scores, L, L, wide);
  // ctx[L, d] = scores[L, L] · v[L, d]
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, L, d, L, 1.0f, scores, L, v, 3 * H, 0.0f, out, H);
}

// Below these amounts a step runs on the calling thread alone: waking the helpers would cost
// about as much as it saves.
constexpr size_t kMinSharedFloats = 48 * 1024;        // element-wise steps, floats touched
constexpr size_t kMinSharedAttention = 1024 * 1024;  // attention, Σ L²·H over the sequences

// Rows of one unit of a weight product: the panel's weights are read once per block of rows
// while the block's inputs stay in the cache.
constexpr int kProductRows = 8 * PackedLinear::kRowTile;

// One forward pass: the batch, the model, and the scratch its steps share, with the two ways a
// step is shared out among the team (by rows, and by units of a weight product).
struct Pass {
  const BertConfig& c;
  const BertWeights& w;
  const BertProducts& products;
  const int32_t* ids;
  const int32_t* starts;  // [batch + 1]
  int batch;
  BertTeam* team;  // nullptr: this thread alone
  BertWorkspace* ws;
  int n = 0, H = 0, I = 0, A = 0;
  int block = 0;                // rows of one feed-forward block
  bool jit_attention = false;   // attention's products on JIT kernels
  float* x = nullptr;           // [n, H]
  float* qkv = nullptr;         // [n, 3H]
  float* ctx = nullptr;         // [n, H]
  float* inter = nullptr;       // [block, I]
  const BertPause* pause = nullptr;  // nullptr: the pass never stops

  void Pause() const {
    if (pause != nullptr) pause->fn(pause->ctx);
  }

  // f(who, begin, end) over units [0, units) in chunks of one, shared with the team when `shared`;
  // with a pause point, the units stop being handed out as soon as someone waits, the pass
  // pauses, then the remaining units run. Each unit is the same whichever run holds it.
  template <class F>
  void Units(int units, bool shared, F&& f) const {
    const TeamStop stop = pause != nullptr ? TeamStop(pause->waiting, pause->also) : TeamStop();
    for (int done = 0; done < units;) {
      if (team != nullptr && shared) {
        done += team->Run(units - done, 1, [&](int who, int b, int e) { f(who, done + b, done + e); }, stop);
      } else {
        for (int u = done; u < units; ++u) {
          if (u > done && stop.raised()) break;
          f(0, u, u + 1);
          done = u + 1;
        }
      }
      if (done < units) Pause();
    }
  }

  // f(begin, end) over rows [0, rows) of a step touching `width` floats per row: shared with
  // the team in chunks when the step is large enough, else on this thread.
  template <class F>
  void EachRows(int rows, int width, F&& f) const {
    Pause();
    const size_t floats = static_cast<size_t>(rows) * width;
    if (team == nullptr || floats < kMinSharedFloats) {
      f(0, rows);
      return;
    }
    // Chunks of rows, handed out until a question waits (like Units); the rest after the pause.
    const int chunk = std::max(1, static_cast<int>(kMinSharedFloats / 4 / width));
    const TeamStop stop = pause != nullptr ? TeamStop(pause->waiting, pause->also) : TeamStop();
    for (int done = 0; done < rows;) {
      done += team->Run(rows - done, chunk, [&](int, int b, int e) { f(done + b, done + e); }, stop);
      if (done < rows) Pause();
    }
  }

  // y[rows, out] = init + xr[rows, in] · Wᵀ, then post. Each unit of the product (with OpenBLAS a
  // block of output columns, one per thread; with kernels a panel of columns × a block of rows)
  // first calls init(r0, r1, c0, c1) to put the bias (and the residual) into its part of y, and
  // after the product post(r0, r1, c0, c1), so both run on that part while it is in the cache.
  template <class Init, class Post>
  void Product(const float* xr, int rows, const PackedLinear& wp, float* y, Init&& init, Post&& post) const {
    Pause();
    const int in = wp.in(), cols_out = wp.out();
    if (products.kind == EmbProducts::kOpenBlas || wp.packed_bytes() == 0) {  // OpenBLAS asked for, or no kernels
      const int cols = team == nullptr ? cols_out : (cols_out / team->size() + 15) / 16 * 16;
      auto part = [&](int, int b, int e) {
        const int c0 = b * cols, c1 = std::min(cols_out, e * cols);
        init(0, rows, c0, c1);
        MatMulWtAcc(xr, rows, in, wp.stored() + static_cast<size_t>(c0) * in, c1 - c0, in, y + c0, cols_out);
        post(0, rows, c0, c1);
      };
      const int parts = (cols_out + cols - 1) / cols;
      if (team == nullptr) {
        part(0, 0, parts);
      } else {
        team->Run(parts, 1, part);
      }
      return;
    }
    const int panels = wp.panels(), width = wp.panel_width();
    const int blocks = (rows + kProductRows - 1) / kProductRows;
    auto units = [&](int, int b, int e) {
      for (int u = b; u < e; ++u) {
        const int r0 = u / panels * kProductRows, r1 = std::min(rows, r0 + kProductRows), p = u % panels;
        const int c0 = p * width, c1 = std::min(cols_out, c0 + width);
        init(r0, r1, c0, c1);
        wp.MulAcc(xr, r0, r1, p, p + 1, y);
        post(r0, r1, c0, c1);
      }
    };
    Units(blocks * panels, true, units);
  }
};

constexpr auto kNothing = [](int, int, int, int) {};

// Grows the scratch for the batch and dispatches attention's kernels for its lengths, on the
// calling thread before any step shares work.
void PreparePass(Pass* p) {
  const BertConfig& c = p->c;
  BertWorkspace* ws = p->ws;
  p->H = c.hidden_size;
  p->I = c.intermediate_size;
  p->A = c.num_attention_heads;
  p->n = p->starts[p->batch];
  int longest = 0;
  for (int s = 0; s < p->batch; ++s) longest = std::max(longest, p->starts[s + 1] - p->starts[s]);
  const size_t threads = p->team == nullptr ? 1 : static_cast<size_t>(p->team->size());
  // Attention's kernels run at rounded lengths (see AttentionHead) and read up to
  // kAttentionLengthStep - 1 rows past the last sequence: qkv has that many more rows, kept zero.
  p->jit_attention = p->products.kind == EmbProducts::kLibxsmm && p->products.cpu.avx512;
  const int slack = p->jit_attention ? kAttentionLengthStep : 0;
  p->x = Grow(&ws->x, static_cast<size_t>(p->n) * p->H);
  p->qkv = Grow(&ws->qkv, static_cast<size_t>(p->n + slack) * 3 * p->H);
  std::fill_n(p->qkv + static_cast<size_t>(p->n) * 3 * p->H, static_cast<size_t>(slack) * 3 * p->H, 0.0f);
  p->ctx = Grow(&ws->ctx, static_cast<size_t>(p->n) * p->H);
  p->block = std::min(p->n, kFfnBlockRows);
  p->inter = Grow(&ws->inter, static_cast<size_t>(p->block) * p->I);
  // Attention's products run on kernels only where those are AVX-512 ones, else on OpenBLAS.
  const int span = p->jit_attention ? AttentionKernelLength(longest) : longest;
  ws->scores.resize(threads);
  for (auto& buf : ws->scores) Grow(&buf, static_cast<size_t>(span) * span);
  if (!p->jit_attention) return;
  const int H = p->H, d = H / p->A;
  ws->keys.resize(threads);
  for (auto& buf : ws->keys) Grow(&buf, static_cast<size_t>(span) * d);
  ws->heads.resize(threads);
  for (auto& buf : ws->heads) Grow(&buf, static_cast<size_t>(span) * d);
  if (ws->attention.size() <= static_cast<size_t>(span)) ws->attention.resize(static_cast<size_t>(span) + 1);
  for (int s = 0; s < p->batch; ++s) {
    const int Lk = AttentionKernelLength(p->starts[s + 1] - p->starts[s]);
    BertWorkspace::AttentionKernels& k = ws->attention[static_cast<size_t>(Lk)];
    if (k.dispatched) continue;
    k.dispatched = true;
    k.scores = DispatchEmbProduct(p->products.cpu, Lk, Lk, d, Lk, 3 * H, Lk);
    k.context = DispatchEmbProduct(p->products.cpu, d, Lk, Lk, 3 * H, Lk, d);
  }
}

// Embeddings: x[r] = LayerNorm(word[id] + position[t] + token_type[0]) for every row.
void EmbeddingStep(const Pass& p) {
  p.EachRows(p.n, 2 * p.H, [&](int b, int e) { Embed(p.c, p.w, p.ids, p.starts, p.batch, b, e, p.x); });
}

// Self-attention sub-layer: qkv = bias + x·Wᵀ; every head of every sequence into ctx; then
// x = LayerNorm(x + bias + ctx·Wᵀ) (the output projection goes onto x + bias in qkv, free again).
void SelfAttentionStep(const Pass& p, const BertLayerWeights& l, const BertLayerProducts& lp) {
  const int H = p.H, A = p.A;
  float* const qkv = p.qkv;
  p.Product(p.x, p.n, lp.qkv, qkv, [&](int r0, int r1, int c0, int c1) {
    FillBlock(qkv + static_cast<size_t>(r0) * 3 * H + c0, r1 - r0, c1 - c0, 3 * H, l.qkv_b + c0);
  }, kNothing);
  const bool wide = p.products.cpu.wide_elementwise;
  auto head = [&](int who, int u0, int u1) {
    for (int u = u0; u < u1; ++u) {
      const int s = u / A;
      const size_t r0 = static_cast<size_t>(p.starts[s]);
      const int L = p.starts[s + 1] - p.starts[s];
      const BertWorkspace::AttentionKernels* jit = nullptr;
      float* keys = nullptr;
      float* heads = nullptr;
      if (p.jit_attention) {
        const BertWorkspace::AttentionKernels& k = p.ws->attention[static_cast<size_t>(AttentionKernelLength(L))];
        if (k.scores != nullptr && k.context != nullptr) jit = &k;
        keys = p.ws->keys[static_cast<size_t>(who)].data();
        heads = p.ws->heads[static_cast<size_t>(who)].data();
      }
      AttentionHead(qkv + r0 * 3 * H, L, H, A, u % A, jit, wide, keys, heads,
                    p.ws->scores[static_cast<size_t>(who)].data(), p.ctx + r0 * H);
    }
  };
  size_t work = 0;
  for (int s = 0; s < p.batch; ++s) {
    const size_t L = static_cast<size_t>(p.starts[s + 1] - p.starts[s]);
    work += L * L * static_cast<size_t>(H);
  }
  p.Units(p.batch * A, work >= kMinSharedAttention, head);
  float* const sum = qkv;
  p.Product(p.ctx, p.n, lp.attn_out, sum, [&](int r0, int r1, int c0, int c1) {
    const size_t o = static_cast<size_t>(r0) * H + c0;
    AddBiasBlock(sum + o, p.x + o, r1 - r0, c1 - c0, H, l.attn_out_b + c0);
  }, kNothing);
  const float eps = p.c.layer_norm_eps;
  p.EachRows(p.n, 2 * H, [&](int b, int e) { LayerNormRows(p.x, sum, b, e, H, l.attn_ln_g, l.attn_ln_b, eps); });
}

// Feed-forward sub-layer: x = LayerNorm(x + bias + GELU(bias + x·W1ᵀ)·W2ᵀ), in blocks of rows so
// the [rows, I] activations stay small; GELU runs on each unit's block right after its product,
// and the second product goes onto x + bias in ctx.
void FeedForwardStep(const Pass& p, const BertLayerWeights& l, const BertLayerProducts& lp) {
  const int H = p.H, I = p.I;
  float* const inter = p.inter;
  float* const ctx = p.ctx;
  const bool wide = p.products.cpu.wide_elementwise;
  for (int r0 = 0; r0 < p.n; r0 += p.block) {
    const int rows = std::min(p.block, p.n - r0);
    const size_t o = static_cast<size_t>(r0) * H;
    p.Product(p.x + o, rows, lp.inter, inter, [&](int a, int b, int c0, int c1) {
      FillBlock(inter + static_cast<size_t>(a) * I + c0, b - a, c1 - c0, I, l.inter_b + c0);
    }, [&](int a, int b, int c0, int c1) {
      GeluBlock(inter + static_cast<size_t>(a) * I + c0, b - a, c1 - c0, I, wide);
    });
    p.Product(inter, rows, lp.out, ctx + o, [&](int a, int b, int c0, int c1) {
      const size_t at = o + static_cast<size_t>(a) * H + c0;
      AddBiasBlock(ctx + at, p.x + at, b - a, c1 - c0, H, l.out_b + c0);
    }, kNothing);
  }
  const float eps = p.c.layer_norm_eps;
  p.EachRows(p.n, 2 * H, [&](int b, int e) { LayerNormRows(p.x, ctx, b, e, H, l.out_ln_g, l.out_ln_b, eps); });
}

// Pooling: the mean over every position of each sequence ([CLS] and [SEP] included), then unit
// length, into out[batch, H].
void PoolStep(const Pass& p, float* out) {
  const int H = p.H;
  for (int s = 0; s < p.batch; ++s) {
    float* o = out + static_cast<size_t>(s) * H;
    std::fill(o, o + H, 0.0f);
    for (int r = p.starts[s]; r < p.starts[s + 1]; ++r) {
      const float* xr = p.x + static_cast<size_t>(r) * H;
      for (int k = 0; k < H; ++k) o[k] += xr[k];
    }
    const float inv_len = 1.0f / static_cast<float>(p.starts[s + 1] - p.starts[s]);
    double norm2 = 0;
    for (int k = 0; k < H; ++k) {
      o[k] *= inv_len;
      norm2 += static_cast<double>(o[k]) * o[k];
    }
    const float inv_norm = norm2 > 0 ? static_cast<float>(1.0 / std::sqrt(norm2)) : 0.0f;
    for (int k = 0; k < H; ++k) o[k] *= inv_norm;
  }
}

}  // namespace

float EmbExp(float x) { return ExpImpl(x); }
float EmbGelu(float x) { return GeluImpl(x); }

void PrepareBertProducts(const BertConfig& c, const BertWeights& w, EmbProducts kind, const EmbCpu& cpu,
                         BertProducts* p) {
  const int H = c.hidden_size, I = c.intermediate_size;
  p->kind = kind;
  p->cpu = cpu;
  p->layers.clear();
  p->layers.resize(w.layers.size());
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const BertLayerWeights& l = w.layers[i];
    BertLayerProducts& d = p->layers[i];
    d.qkv.Pack(l.qkv_w, 3 * H, H, kind, cpu);
    d.attn_out.Pack(l.attn_out_w, H, H, kind, cpu);
    d.inter.Pack(l.inter_w, I, H, kind, cpu);
    d.out.Pack(l.out_w, H, I, kind, cpu);
  }
}

void BertForward(const BertConfig& c, const BertWeights& w, const BertProducts& products, const int32_t* ids,
                 const int32_t* starts, int batch, BertTeam* team, BertWorkspace* ws, float* out,
                 const BertPause* pause) {
  Pass pass{c, w, products, ids, starts, batch, team, ws};
  pass.pause = pause;
  PreparePass(&pass);
  EmbeddingStep(pass);
  for (size_t li = 0; li < w.layers.size(); ++li) {
    SelfAttentionStep(pass, w.layers[li], products.layers[li]);
    FeedForwardStep(pass, w.layers[li], products.layers[li]);
  }
  PoolStep(pass, out);
}

}  // namespace tw::nlp
