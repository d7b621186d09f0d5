#include "nlp/emb_gemm.h"

#include <cblas.h>
#include <libxsmm.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tw::nlp {
namespace {

// The JIT kernel C[m, n] += A[m, k] · B[k, n], all column-major, or nullptr when libxsmm cannot
// generate one here. libxsmm keeps generated kernels in its own registry, so a second request
// for a shape is a lookup.
PackedLinear::Kernel Dispatch(int m, int n, int k, int lda, int ldb, int ldc, bool accumulate = true) {
  const libxsmm_blasint lm = m, ln = n, lk = k, la = lda, lb = ldb, lc = ldc;
  const float alpha = 1.0f, beta = accumulate ? 1.0f : 0.0f;
  const int flags = accumulate ? LIBXSMM_GEMM_FLAG_NONE : LIBXSMM_GEMM_FLAG_BETA_0;
  const int prefetch = LIBXSMM_GEMM_PREFETCH_NONE;
  return libxsmm_smmdispatch(lm, ln, lk, &la, &lb, &lc, &alpha, &beta, &flags, &prefetch);
}

}  // namespace

EmbCpu DetectEmbCpu() {
  libxsmm_init();  // once per process inside libxsmm; reads LIBXSMM_TARGET
  EmbCpu cpu;
  const int id = libxsmm_get_target_archid();
  cpu.jit = id >= LIBXSMM_X86_AVX2 || id == LIBXSMM_X86_AVX;
  cpu.isa = cpu.jit ? libxsmm_get_target_arch() : "generic";
  cpu.avx512 = id >= LIBXSMM_X86_AVX512_CORE;
  cpu.panel_width = cpu.avx512 ? 64 : 32;
#if defined(__x86_64__) && defined(__GNUC__)
  cpu.wide_elementwise = cpu.avx512 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
  return cpu;
}

EmbKernel DispatchEmbProduct(const EmbCpu& cpu, int m, int n, int k, int lda, int ldb, int ldc) {
  if (!cpu.jit) return nullptr;
  return Dispatch(m, n, k, lda, ldb, ldc, /*accumulate=*/false);
}

void PackedLinear::Free::operator()(float* p) const { std::free(p); }

void PackedLinear::Pack(const float* w, int out, int in, EmbProducts kind, const EmbCpu& cpu) {
  w_ = w;
  out_ = out;
  in_ = in;
  packed_.reset();
  full_ = last_full_ = nullptr;
  if (kind == EmbProducts::kOpenBlas || !cpu.jit) {
    panel_ = out;
    panels_ = 1;
    return;
  }
  panel_ = cpu.panel_width;
  panels_ = (out + panel_ - 1) / panel_;
  full_ = Dispatch(panel_, kRowTile, in, panel_, in, out);
  const int last = out - (panels_ - 1) * panel_;
  last_full_ = Dispatch(last, kRowTile, in, last, in, out);
  if (full_ == nullptr || last_full_ == nullptr) {
    full_ = last_full_ = nullptr;
    panel_ = out;
    panels_ = 1;
    return;
  }
  // Large copies go on 2 MiB pages where the kernel offers them: far fewer page faults when they
  // are written at start (about 0.2 s less for the bge-small-zh shape) and fewer TLB misses later.
  const size_t floats = static_cast<size_t>(out) * in;
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t align = floats * sizeof(float) >= kHugePage ? kHugePage : 64;
  const size_t bytes = (floats * sizeof(float) + align - 1) / align * align;
  packed_.reset(static_cast<float*>(std::aligned_alloc(align, bytes)));
  if (!packed_) throw std::bad_alloc();
  if (align == kHugePage) madvise(packed_.get(), bytes, MADV_HUGEPAGE);
  // Panel p holds columns c0.. c0+width-1 as width consecutive floats per input k.
  for (int p = 0; p < panels_; ++p) {
    const int c0 = p * panel_, width = std::min(panel_, out - c0);
    float* dst = packed_.get() + static_cast<size_t>(c0) * in;
    for (int j = 0; j < width; ++j) {
      const float* src = w + static_cast<size_t>(c0 + j) * in;
      for (int k = 0; k < in; ++k) dst[static_cast<size_t>(k) * width + j] = src[k];
    }
  }
}

PackedLinear::Kernel PackedLinear::KernelFor(int width, int rows) const {
  if (rows == kRowTile) return width == panel_ ? full_ : last_full_;
  return Dispatch(width, rows, in_, width, in_, out_);
}

void PackedLinear::MulAcc(const float* x, int r0, int r1, int p0, int p1, float* y) const {
  if (r0 >= r1 || p0 >= p1) return;
  const float* xr = x + static_cast<size_t>(r0) * in_;
  float* yr = y + static_cast<size_t>(r0) * out_;
  if (!packed_) {
    const int c0 = p0 * panel_, c1 = std::min(out_, p1 * panel_);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, c1 - c0, in_, 1.0f, xr, in_,
                w_ + static_cast<size_t>(c0) * in_, in_, 1.0f, yr + c0, out_);
    return;
  }
  // Column-major view: y's rows are columns of C (out × rows), x's rows columns of B.
  for (int p = p0; p < p1; ++p) {
    const int c0 = p * panel_, width = std::min(panel_, out_ - c0);
    const float* a = packed_.get() + static_cast<size_t>(c0) * in_;
    for (int r = r0; r < r1; r += kRowTile) {
      const int rows = std::min(kRowTile, r1 - r);
      const float* b = x + static_cast<size_t>(r) * in_;
      float* c = y + static_cast<size_t>(r) * out_ + c0;
      if (Kernel k = KernelFor(width, rows); k != nullptr) {
        k(a, b, c);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, width, in_, 1.0f, b, in_,
                    w_ + static_cast<size_t>(c0) * in_, in_, 1.0f, c, out_);
      }
    }
  }
}

}  // namespace tw::nlp
