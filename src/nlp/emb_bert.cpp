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

namespace tw::nlp {
namespace {

TW_EMB_INLINE float ExpImpl(float x) {
  // exp(x) = 2^m · exp(r), m = round(x·log2 e), r = x - m·ln 2 in [-ln2/2, ln2/2]; a degree-6
  // polynomial gives exp(r) (Cephes coefficients). Branch-free so loops vectorise.
  x = x < -87.0f ? -87.0f : x;  // value selects (not std::min/max references) vectorise
  x = x > 88.0f ? 88.0f : x;
  constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
  const float m = (x * 1.44269504088896341f + kRound) - kRound;
  float r = x - m * 0.693359375f;
  r = r - m * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const int32_t e = static_cast<int32_t>(m) + 127;
  return p * std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}

TW_EMB_INLINE float GeluImpl(float x) {
  // erf(z) as an odd rational function, z clamped to [-4, 4] where erf is ±1 in float.
  float z = x * 0.70710678118654752f;
  z = z < -4.0f ? -4.0f : z;
  z = z > 4.0f ? 4.0f : z;
  const float z2 = z * z;
  float p = -2.72614225801306e-10f;
  p = p * z2 + 2.77068142495902e-08f;
  p = p * z2 + -2.10102402082508e-06f;
  p = p * z2 + -5.69250639462346e-05f;
  p = p * z2 + -7.34990630326855e-04f;
  p = p * z2 + -2.95459980854025e-03f;
  p = p * z2 + -1.60960333262415e-02f;
  p = p * z;
  float q = -1.45660718464996e-05f;
  q = q * z2 + -2.13374055278905e-04f;
  q = q * z2 + -1.68282697438203e-03f;
  q = q * z2 + -7.37332916720468e-03f;
  q = q * z2 + -1.42647390514189e-02f;
  return 0.5f * x * (1.0f + p / q);
}

// Eight floats as one value (GCC/Clang vector extension): the GELU loop is written with it
// because the compiler otherwise turns the erf clamp into branches and stops vectorising.
typedef float V8f __attribute__((vector_size(32)));

// *v = GELU(*v); by pointer, as vector values in signatures would depend on the target's ABI.
TW_EMB_INLINE void GeluV8(V8f* v) {
  const V8f x = *v;
  const V8f lo = V8f{} - 4.0f, hi = V8f{} + 4.0f;
  V8f z = x * 0.70710678118654752f;
  z = z < lo ? lo : z;
  z = z > hi ? hi : z;
  const V8f z2 = z * z;
  V8f p = V8f{} + -2.72614225801306e-10f;
  p = p * z2 + 2.77068142495902e-08f;
  p = p * z2 + -2.10102402082508e-06f;
  p = p * z2 + -5.69250639462346e-05f;
  p = p * z2 + -7.34990630326855e-04f;
  p = p * z2 + -2.95459980854025e-03f;
  p = p * z2 + -1.60960333262415e-02f;
  p = p * z;
  V8f q = V8f{} + -1.45660718464996e-05f;
  q = q * z2 + -2.13374055278905e-04f;
  q = q * z2 + -1.68282697438203e-03f;
  q = q * z2 + -7.37332916720468e-03f;
  q = q * z2 + -1.42647390514189e-02f;
  *v = 0.5f * x * (1.0f + p / q);
}

// *v = exp(*v) for v ≤ 88, the eight-wide form of ExpImpl.
TW_EMB_INLINE void ExpV8(V8f* v) {
  typedef int32_t V8i __attribute__((vector_size(32)));
  const V8f lo = V8f{} - 87.0f;
  V8f x = *v;
  x = x < lo ? lo : x;
  const V8f m = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  V8f r = x - m * 0.693359375f;
  r = r - m * -2.12194440e-4f;
  V8f p = V8f{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const V8i e = (__builtin_convertvector(m, V8i) + 127) << 23;
  V8f scale;
  std::memcpy(&scale, &e, sizeof scale);
  *v = p * scale;
}

template <class T>
T* Grow(std::vector<T>* v, size_t n) {
  if (v->size() < n) v->resize(n);
  return v->data();
}

// y[n, out] += x[n, in] · w[out, in]ᵀ  (PyTorch's Linear onto what y holds). Callers put the
// bias (and the residual) into y first: with beta 1 the library skips the pass that would zero
// y, and no second pass over y adds the bias afterwards.
void MatMulWtAcc(const float* x, int n, int in, const float* w, int out, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w, in, 1.0f, y, out);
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

// y[rows, cols] = x[rows, cols] + bias[cols]: a residual with the next product's bias, which the
// product then accumulates onto.
TW_EMB_KERNEL void AddBiasRows(float* __restrict y, const float* __restrict x, int rows, int cols,
                               const float* __restrict bias) {
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<size_t>(r) * cols;
    const float* xr = x + static_cast<size_t>(r) * cols;
#pragma omp simd
    for (int k = 0; k < cols; ++k) yr[k] = xr[k] + bias[k];
  }
}

// y[rows, cols] = bias[cols] in every row.
TW_EMB_KERNEL void FillRows(float* __restrict y, int rows, int cols, const float* __restrict bias) {
  for (int r = 0; r < rows; ++r) std::memcpy(y + static_cast<size_t>(r) * cols, bias, sizeof(float) * cols);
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

// Row-wise softmax of p[L, L] in place, over the first L columns of each row.
TW_EMB_KERNEL void SoftmaxRows(float* p, int L) {
  for (int i = 0; i < L; ++i) {
    float* row = p + static_cast<size_t>(i) * L;
    float mx = row[0];
#pragma omp simd reduction(max : mx)
    for (int j = 1; j < L; ++j) mx = row[j] > mx ? row[j] : mx;
    V8f acc = {};
    int j = 0;
    for (; j + 8 <= L; j += 8) {
      V8f v;
      std::memcpy(&v, row + j, sizeof v);
      v -= mx;
      ExpV8(&v);
      acc += v;
      std::memcpy(row + j, &v, sizeof v);
    }
    float sum = 0;
    for (int k = 0; k < 8; ++k) sum += acc[k];
    for (; j < L; ++j) {
      row[j] = ExpImpl(row[j] - mx);
      sum += row[j];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (int k = 0; k < L; ++k) row[k] *= inv;
  }
}

// Rows [r0, r1) of y[·, cols] = GELU(y)
TW_EMB_KERNEL void GeluRows(float* y, int r0, int r1, int cols) {
  for (int r = r0; r < r1; ++r) {
    float* row = y + static_cast<size_t>(r) * cols;
    int k = 0;
    for (; k + 8 <= cols; k += 8) {
      V8f v;
      std::memcpy(&v, row + k, sizeof v);
      GeluV8(&v);
      std::memcpy(row + k, &v, sizeof v);
    }
    for (; k < cols; ++k) row[k] = GeluImpl(row[k]);
  }
}

// One head h of self-attention over one sequence: qkv[L, 3H] (query | key | value, heads side by
// side inside each) to columns h·d.. of ctx[L, H]. Scores are scaled by 1/√d; every key of the
// sequence is visible.
void AttentionHead(const float* qkv, int L, int H, int A, int h, float* scores, float* ctx) {
  const int d = H / A;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float* q = qkv + static_cast<size_t>(h) * d;
  const float* k = q + H;
  const float* v = q + 2 * H;
  // scores[L, L] = scale · q[L, d] · k[L, d]ᵀ
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, L, d, scale, q, 3 * H, k, 3 * H, 0.0f,
              scores, L);
  SoftmaxRows(scores, L);
  // ctx[L, d] = scores[L, L] · v[L, d]
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, L, d, L, 1.0f, scores, L, v, 3 * H, 0.0f,
              ctx + static_cast<size_t>(h) * d, H);
}

void CpuRelax() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_ia32_pause();
#endif
}

// Polls before sleeping: the helper between two shared steps (the products in between keep
// both cores busy, so it must not poll long), the caller for the helper's last chunk.
constexpr int kHelperPolls = 200;
constexpr int kCallerPolls = 200000;

// Below these amounts a step runs on the calling thread alone: waking the helper would cost
// about as much as it saves.
constexpr size_t kMinSharedFloats = 48 * 1024;        // element-wise steps, floats touched
constexpr size_t kMinSharedAttention = 1024 * 1024;  // attention, Σ L²·H over the sequences

}  // namespace

BertHelper::BertHelper() : thread_([this] { Loop(); }) {}

BertHelper::~BertHelper() {
  phase_.store(kStop, std::memory_order_release);
  phase_.notify_one();
  thread_.join();
}

void BertHelper::Work(int who) {
  for (;;) {
    const int b = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (b >= units_) return;
    fn_(ctx_, who, b, std::min(b + chunk_, units_));
  }
}

void BertHelper::Loop() {
  for (;;) {
    int p = phase_.load(std::memory_order_acquire);
    for (int i = 0; i < kHelperPolls && p != kPosted && p != kStop; ++i) {
      CpuRelax();
      p = phase_.load(std::memory_order_acquire);
    }
    if (p == kStop) return;
    if (p != kPosted) {
      phase_.wait(p, std::memory_order_acquire);
      continue;
    }
    // The caller may have finished every unit and withdrawn the task meanwhile.
    int expected = kPosted;
    if (!phase_.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) continue;
    Work(1);
    phase_.store(kDone, std::memory_order_release);
    phase_.notify_one();
  }
}

void BertHelper::Run(int units, int chunk, void (*fn)(void*, int, int, int), void* ctx) {
  fn_ = fn;
  ctx_ = ctx;
  units_ = units;
  chunk_ = std::max(1, chunk);
  next_.store(0, std::memory_order_relaxed);
  phase_.store(kPosted, std::memory_order_release);
  phase_.notify_one();
  Work(0);
  int expected = kPosted;
  if (phase_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
  // The helper took the task: wait for its last chunk.
  int p = phase_.load(std::memory_order_acquire);
  for (int i = 0; i < kCallerPolls && p != kDone; ++i) {
    CpuRelax();
    p = phase_.load(std::memory_order_acquire);
  }
  while (p != kDone) {
    phase_.wait(p, std::memory_order_acquire);
    p = phase_.load(std::memory_order_acquire);
  }
  phase_.store(kIdle, std::memory_order_relaxed);
}


float EmbExp(float x) { return ExpImpl(x); }
float EmbGelu(float x) { return GeluImpl(x); }

void BertForward(const BertConfig& c, const BertWeights& w, const int32_t* ids,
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

  const int blas_threads = openblas_get_num_threads();
  BertHelper* helper = nullptr;
  if (blas_threads > 1) {
    if (!ws->helper) ws->helper = std::make_unique<BertHelper>();
    helper = ws->helper.get();
  }
  float* x = Grow(&ws->x, static_cast<size_t>(n) * H);
  float* qkv = Grow(&ws->qkv, static_cast<size_t>(n) * 3 * H);
  float* ctx = Grow(&ws->ctx, static_cast<size_t>(n) * H);
  const int block = std::min(n, kFfnBlockRows);
  float* inter = Grow(&ws->inter, static_cast<size_t>(block) * I);
  float* scores[2] = {Grow(&ws->scores[0], static_cast<size_t>(longest) * longest),
                      helper ? Grow(&ws->scores[1], static_cast<size_t>(longest) * longest) : nullptr};

  // f(begin, end) over rows [0, rows) of a step touching `width` floats per row: shared with
  // the helper in chunks when the step is large enough, else on this thread.
  auto each_rows = [&](int rows, int width, auto&& f) {
    const size_t floats = static_cast<size_t>(rows) * width;
    if (helper == nullptr || floats < kMinSharedFloats) {
      f(0, rows);
      return;
    }
    const int chunk = std::max(1, static_cast<int>(kMinSharedFloats / 4 / width));
    helper->Run(rows, chunk, [&](int, int b, int e) { f(b, e); });
  };

  each_rows(n, 2 * H, [&](int b, int e) { Embed(c, w, ids, starts, batch, b, e, x); });
  for (const BertLayerWeights& l : w.layers) {
    // Self-attention sub-layer: qkv = bias + x·Wᵀ.
    each_rows(n, 3 * H, [&](int b, int e) { FillRows(qkv + static_cast<size_t>(b) * 3 * H, e - b, 3 * H, l.qkv_b); });
    MatMulWtAcc(x, n, H, l.qkv_w, 3 * H, qkv);
    // The per-head products are small: splitting one across BLAS threads costs more in
    // hand-offs than it gains, so each runs on one thread, the heads shared with the helper.
    if (blas_threads > 1) openblas_set_num_threads(1);
    auto head = [&](int who, int u0, int u1) {
      for (int u = u0; u < u1; ++u) {
        const int s = u / A;
        const size_t r0 = static_cast<size_t>(starts[s]);
        AttentionHead(qkv + r0 * 3 * H, starts[s + 1] - starts[s], H, A, u % A, scores[who], ctx + r0 * H);
      }
    };
    if (helper != nullptr && attention_work >= kMinSharedAttention) {
      helper->Run(batch * A, 1, head);
    } else {
      head(0, 0, batch * A);
    }
    if (blas_threads > 1) openblas_set_num_threads(blas_threads);
    // Output projection onto x + bias (qkv is free again and holds the sum), then LayerNorm.
    float* sum = qkv;
    each_rows(n, 2 * H, [&](int b, int e) {
      const size_t o = static_cast<size_t>(b) * H;
      AddBiasRows(sum + o, x + o, e - b, H, l.attn_out_b);
    });
    MatMulWtAcc(ctx, n, H, l.attn_out_w, H, sum);
    each_rows(n, 2 * H, [&](int b, int e) { LayerNormRows(x, sum, b, e, H, l.attn_ln_g, l.attn_ln_b, eps); });

    // Feed-forward sub-layer, in blocks of rows so the [rows, I] activations stay small; its
    // output goes onto x + bias in ctx.
    for (int r0 = 0; r0 < n; r0 += block) {
      const int rows = std::min(block, n - r0);
      const size_t o = static_cast<size_t>(r0) * H;
      each_rows(rows, I, [&](int b, int e) {
        FillRows(inter + static_cast<size_t>(b) * I, e - b, I, l.inter_b);
        AddBiasRows(ctx + o + static_cast<size_t>(b) * H, x + o + static_cast<size_t>(b) * H, e - b, H, l.out_b);
      });
      MatMulWtAcc(x + o, rows, H, l.inter_w, I, inter);
      each_rows(rows, I, [&](int b, int e) { GeluRows(inter, b, e, I); });
      MatMulWtAcc(inter, rows, I, l.out_w, H, ctx + o);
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
