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

// Row-wise softmax of p[L, L] in place, over the first L columns of each row; V and Vi are the
// vector types of the exponentials (see ExpVec).
template <class V, class Vi>
TW_EMB_INLINE void SoftmaxRowsOf(float* p, int L) {
  constexpr int kW = sizeof(V) / sizeof(float);
  for (int i = 0; i < L; ++i) {
    float* row = p + static_cast<size_t>(i) * L;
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

TW_EMB_KERNEL void SoftmaxRows8(float* p, int L) { SoftmaxRowsOf<V8f, V8i>(p, L); }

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
TW_EMB_AVX512_FN void SoftmaxRows16(float* p, int L) { SoftmaxRowsOf<V16f, V16i>(p, L); }
TW_EMB_AVX512_FN void GeluBlock16(float* y, int rows, int cols, int ld) { GeluBlockOf<V16f>(y, rows, cols, ld); }
#endif

// Whether the sixteen-wide forms run: the processor has AVX-512 and the products use it.
bool WideElementWise() {
#ifdef TW_EMB_AVX512
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                           EmbProductsUseAvx512();
  return wide;
#else
  return false;
#endif
}

void SoftmaxRows(float* p, int L) {
#ifdef TW_EMB_AVX512
  if (WideElementWise()) return SoftmaxRows16(p, L);
#endif
  SoftmaxRows8(p, L);
}

void GeluBlock(float* y, int rows, int cols, int ld) {
#ifdef TW_EMB_AVX512
  if (WideElementWise()) return GeluBlock16(y, rows, cols, ld);
#endif
  GeluBlock8(y, rows, cols, ld);
}

// One head h of self-attention over one sequence: qkv[L, 3H] (query | key | value, heads side by
// side inside each) to columns h·d.. of ctx[L, H]. Scores are scaled by 1/√d; every key of the
// sequence is visible. With JIT kernels (jit) the head's keys are first copied, transposed and
// scaled, into keys[d, L], so both products are plain column-major ones:
//   scores (as column-major [L, L], i.e. row-major transposed) = keys' · q'    (k = d)
//   ctx' [d, L] = v' [d, L] · scores' [L, L]                                  (k = L)
// where x' is row-major x read as column-major.
void AttentionHead(const float* qkv, int L, int H, int A, int h, bool jit, float* keys, float* scores,
                   float* ctx) {
  const int d = H / A;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float* q = qkv + static_cast<size_t>(h) * d;
  const float* k = q + H;
  const float* v = q + 2 * H;
  float* out = ctx + static_cast<size_t>(h) * d;
  if (jit) {
    for (int j = 0; j < L; ++j) {
      const float* kj = k + static_cast<size_t>(j) * 3 * H;
      for (int c = 0; c < d; ++c) keys[static_cast<size_t>(c) * L + j] = kj[c] * scale;
    }
    // Column-major keys [L, d] with leading dimension L: element (j, c) is keys[c·L + j].
    if (JitProduct(L, L, d, keys, L, q, 3 * H, scores, L)) {
      SoftmaxRows(scores, L);
      if (JitProduct(d, L, L, v, 3 * H, scores, L, out, H)) return;
    }
  }
  // scores[L, L] = scale · q[L, d] · k[L, d]ᵀ
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, L, d, scale, q, 3 * H, k, 3 * H, 0.0f,
              scores, L);
  SoftmaxRows(scores, L);
  // ctx[L, d] = scores[L, L] · v[L, d]
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, L, d, L, 1.0f, scores, L, v, 3 * H, 0.0f, out, H);
}

void CpuRelax() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_ia32_pause();
#endif
}

// Polls before sleeping: a helper between two tasks, the caller for the helpers' last chunks.
constexpr int kHelperPolls = 2000;
constexpr int kCallerPolls = 200000;

// Below these amounts a step runs on the calling thread alone: waking the helpers would cost
// about as much as it saves.
constexpr size_t kMinSharedFloats = 48 * 1024;        // element-wise steps, floats touched
constexpr size_t kMinSharedAttention = 1024 * 1024;  // attention, Σ L²·H over the sequences

// Rows of one unit of a weight product: the panel's weights are read once per block of rows
// while the block's inputs stay in the cache.
constexpr int kProductRows = 8 * PackedLinear::kRowTile;

// Threads of the encoder: OpenBLAS's count when first asked, after which OpenBLAS itself runs
// single-threaded under the encoder's own team.
int EncoderThreads() {
  static const int threads = [] {
    const int n = std::max(1, openblas_get_num_threads());
    openblas_set_num_threads(1);
    return n;
  }();
  return threads;
}

}  // namespace

float EmbExp(float x) { return ExpImpl(x); }
float EmbGelu(float x) { return GeluImpl(x); }

BertTeam::BertTeam(int helpers) {
  for (int who = 1; who <= helpers; ++who) threads_.emplace_back([this, who] { Loop(who); });
}

BertTeam::~BertTeam() {
  stop_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BertTeam::Work(int who) {
  for (;;) {
    const int b = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (b >= units_) return;
    fn_(ctx_, who, b, std::min(b + chunk_, units_));
  }
}

void BertTeam::Loop(int who) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t e = epoch_.load(std::memory_order_acquire);
    for (int i = 0; i < kHelperPolls && e == seen; ++i) {
      CpuRelax();
      e = epoch_.load(std::memory_order_acquire);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    if (e == seen) {
      epoch_.wait(seen, std::memory_order_acquire);
      continue;
    }
    seen = e;
    // Join unless the caller has already handed out every unit and closed the gate.
    uint32_t g = gate_.load(std::memory_order_acquire);
    while ((g & kClosed) == 0 &&
           !gate_.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if ((g & kClosed) != 0) continue;
    Work(who);
    finished_.fetch_add(1, std::memory_order_release);
    finished_.notify_one();
  }
}

void BertTeam::Run(int units, int chunk, void (*fn)(void*, int, int, int), void* ctx) {
  fn_ = fn;
  ctx_ = ctx;
  units_ = units;
  chunk_ = std::max(1, chunk);
  next_.store(0, std::memory_order_relaxed);
  finished_.store(0, std::memory_order_relaxed);
  gate_.store(0, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_all();
  Work(0);
  // Close the gate; wait for the helpers that joined before it closed.
  const uint32_t joined = gate_.fetch_or(kClosed, std::memory_order_acq_rel) & ~kClosed;
  uint32_t f = finished_.load(std::memory_order_acquire);
  for (int i = 0; i < kCallerPolls && f != joined; ++i) {
    CpuRelax();
    f = finished_.load(std::memory_order_acquire);
  }
  while (f != joined) {
    finished_.wait(f, std::memory_order_acquire);
    f = finished_.load(std::memory_order_acquire);
  }
}

void PrepareBertProducts(const BertConfig& c, const BertWeights& w, EmbProducts kind, BertProducts* p) {
  const int H = c.hidden_size, I = c.intermediate_size;
  p->kind = kind;
  p->layers.clear();
  p->layers.resize(w.layers.size());
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const BertLayerWeights& l = w.layers[i];
    BertLayerProducts& d = p->layers[i];
    d.qkv.Pack(l.qkv_w, 3 * H, H, kind);
    d.attn_out.Pack(l.attn_out_w, H, H, kind);
    d.inter.Pack(l.inter_w, I, H, kind);
    d.out.Pack(l.out_w, H, I, kind);
  }
}

void BertForward(const BertConfig& c, const BertWeights& w, const BertProducts& products, const int32_t* ids,
                 const int32_t* starts, int batch, BertWorkspace* ws, float* out) {
  const int H = c.hidden_size, I = c.intermediate_size, A = c.num_attention_heads;
  const int n = starts[batch];
  const float eps = c.layer_norm_eps;
  int longest = 0;
  size_t attention_work = 0;
  for (int s = 0; s < batch; ++s) {
    const int L = starts[s + 1] - starts[s];
    longest = std::max(longest, L);
    attention_work += static_cast<size_t>(L) * L * H;
  }

  const int threads = EncoderThreads();
  if (threads > 1 && !ws->team) ws->team = std::make_unique<BertTeam>(threads - 1);
  BertTeam* team = ws->team.get();
  float* x = Grow(&ws->x, static_cast<size_t>(n) * H);
  float* qkv = Grow(&ws->qkv, static_cast<size_t>(n) * 3 * H);
  float* ctx = Grow(&ws->ctx, static_cast<size_t>(n) * H);
  const int block = std::min(n, kFfnBlockRows);
  float* inter = Grow(&ws->inter, static_cast<size_t>(block) * I);
  ws->scores.resize(static_cast<size_t>(threads));
  for (auto& buf : ws->scores) Grow(&buf, static_cast<size_t>(longest) * longest);
  const bool jit = products.kind == EmbProducts::kLibxsmm && EmbProductsUseAvx512();
  if (jit) {
    ws->keys.resize(static_cast<size_t>(threads));
    for (auto& buf : ws->keys) Grow(&buf, static_cast<size_t>(longest) * H / A);
  }

  // f(begin, end) over rows [0, rows) of a step touching `width` floats per row: shared with
  // the team in chunks when the step is large enough, else on this thread.
  auto each_rows = [&](int rows, int width, auto&& f) {
    const size_t floats = static_cast<size_t>(rows) * width;
    if (team == nullptr || floats < kMinSharedFloats) {
      f(0, rows);
      return;
    }
    const int chunk = std::max(1, static_cast<int>(kMinSharedFloats / 4 / width));
    team->Run(rows, chunk, [&](int, int b, int e) { f(b, e); });
  };
  // y[rows, out] = init + x[rows, in] · Wᵀ, then post. Each unit of the product (with OpenBLAS a
  // block of output columns, one per thread; with kernels a panel of columns × a block of rows)
  // first calls init(r0, r1, c0, c1) to put the bias (and the residual) into its part of y, and
  // after the product post(r0, r1, c0, c1), so both run on that part while it is in the cache.
  auto matmul = [&](const float* xr, int rows, const PackedLinear& wp, float* y, auto&& init, auto&& post) {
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
    if (team == nullptr) {
      units(0, 0, blocks * panels);
    } else {
      team->Run(blocks * panels, 1, units);
    }
  };
  auto nothing = [](int, int, int, int) {};

  each_rows(n, 2 * H, [&](int b, int e) { Embed(c, w, ids, starts, batch, b, e, x); });
  for (size_t li = 0; li < w.layers.size(); ++li) {
    const BertLayerWeights& l = w.layers[li];
    const BertLayerProducts& lp = products.layers[li];
    // Self-attention sub-layer: qkv = bias + x·Wᵀ, then the heads of every sequence.
    matmul(x, n, lp.qkv, qkv, [&](int r0, int r1, int c0, int c1) {
      FillBlock(qkv + static_cast<size_t>(r0) * 3 * H + c0, r1 - r0, c1 - c0, 3 * H, l.qkv_b + c0);
    }, nothing);
    auto head = [&](int who, int u0, int u1) {
      for (int u = u0; u < u1; ++u) {
        const int s = u / A;
        const size_t r0 = static_cast<size_t>(starts[s]);
        AttentionHead(qkv + r0 * 3 * H, starts[s + 1] - starts[s], H, A, u % A, jit,
                      jit ? ws->keys[static_cast<size_t>(who)].data() : nullptr,
                      ws->scores[static_cast<size_t>(who)].data(), ctx + r0 * H);
      }
    };
    if (team != nullptr && attention_work >= kMinSharedAttention) {
      team->Run(batch * A, 1, head);
    } else {
      head(0, 0, batch * A);
    }
    // Output projection onto x + bias (qkv is free again and holds the sum), then LayerNorm.
    float* sum = qkv;
    matmul(ctx, n, lp.attn_out, sum, [&](int r0, int r1, int c0, int c1) {
      const size_t o = static_cast<size_t>(r0) * H + c0;
      AddBiasBlock(sum + o, x + o, r1 - r0, c1 - c0, H, l.attn_out_b + c0);
    }, nothing);
    each_rows(n, 2 * H, [&](int b, int e) { LayerNormRows(x, sum, b, e, H, l.attn_ln_g, l.attn_ln_b, eps); });

    // Feed-forward sub-layer, in blocks of rows so the [rows, I] activations stay small; its
    // output goes onto x + bias in ctx.
    for (int r0 = 0; r0 < n; r0 += block) {
      const int rows = std::min(block, n - r0);
      const size_t o = static_cast<size_t>(r0) * H;
      matmul(x + o, rows, lp.inter, inter, [&](int a, int b, int c0, int c1) {
        FillBlock(inter + static_cast<size_t>(a) * I + c0, b - a, c1 - c0, I, l.inter_b + c0);
      }, [&](int a, int b, int c0, int c1) {
        GeluBlock(inter + static_cast<size_t>(a) * I + c0, b - a, c1 - c0, I);
      });
      matmul(inter, rows, lp.out, ctx + o, [&](int a, int b, int c0, int c1) {
        const size_t at = o + static_cast<size_t>(a) * H + c0;
        AddBiasBlock(ctx + at, x + at, b - a, c1 - c0, H, l.out_b + c0);
      }, nothing);
    }
    each_rows(n, 2 * H, [&](int b, int e) { LayerNormRows(x, ctx, b, e, H, l.out_ln_g, l.out_ln_b, eps); });
  }

  // Mean over every position of each sequence ([CLS] and [SEP] included), then unit length.
  for (int s = 0; s < batch; ++s) {
    float* o = out + static_cast<size_t>(s) * H;
    std::fill(o, o + H, 0.0f);
    for (int r = starts[s]; r < starts[s + 1]; ++r) {
      const float* xr = x + static_cast<size_t>(r) * H;
      for (int k = 0; k < H; ++k) o[k] += xr[k];
    }
    const float inv_len = 1.0f / static_cast<float>(starts[s + 1] - starts[s]);
    double norm2 = 0;
    for (int k = 0; k < H; ++k) {
      o[k] *= inv_len;
      norm2 += static_cast<double>(o[k]) * o[k];
    }
    const float inv_norm = norm2 > 0 ? static_cast<float>(1.0 / std::sqrt(norm2)) : 0.0f;
    for (int k = 0; k < H; ++k) o[k] *= inv_norm;
  }
}

}  // namespace tw::nlp
