// The encoder's weight products: y += x · Wᵀ for its linear layers.
//
// By default they run on libxsmm's JIT kernels, generated at run time for the instruction set the
// processor has (AVX-512 where present, else AVX2, ...), with each weight packed once at load
// into panels of output columns so a kernel reads its panel front to back. OpenBLAS's sgemm on
// the weights as stored stays available (EmbProducts::kOpenBlas) for comparison, and is the
// fallback wherever libxsmm cannot generate a kernel (a processor it does not know).
//
// No thread of its own: a product is cut into units (a panel of output columns × a block of
// rows) and the encoder's team shares them out. Each unit is computed by the same kernel
// whichever thread takes it, so results do not depend on the split.
//
// What the processor offers is worked out once, when the embedder opens (DetectEmbCpu), and
// handed to everything that picks a kernel. libxsmm's instruction set can be capped for tests and
// comparisons with the environment variable LIBXSMM_TARGET (e.g. "hsw" for AVX2), which libxsmm
// reads when it is first initialised.
//
// Thread safety: an EmbCpu is a plain value; a PackedLinear is immutable after Pack and may be
// used by any number of threads at once; generated kernels may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tw::nlp {

enum class EmbProducts {
  kLibxsmm,   // JIT kernels for this processor, packed weights (the default)
  kOpenBlas,  // OpenBLAS sgemm on the stored weights
};

// The processor's features as the encoder's kernels use them.
struct EmbCpu {
  // The instruction set libxsmm generates kernels for here, in its own short names ("cpx",
  // "skx", "hsw", ...; "generic" when it generates none and OpenBLAS takes over).
  std::string isa = "generic";
  bool jit = false;     // libxsmm generates kernels here
  bool avx512 = false;  // ... AVX-512 ones (the processor has it and no cap holds it back)
  // The element-wise loops' sixteen-wide AVX-512 forms run: the processor has AVX-512 (F, BW,
  // DQ, VL) and the products use it too (so holding libxsmm to AVX2 runs everything as a
  // processor without AVX-512 would).
  bool wide_elementwise = false;
  // Output columns per panel of a packed weight: a 64-wide panel fills four AVX-512 registers
  // per row of the tile; with AVX2 half of that keeps the kernel's accumulators in registers
  // (measured on the encoder's shapes: 64 best with AVX-512, 32 best with AVX2).
  int panel_width = 32;
};

// Initialises libxsmm and reads what this processor offers. Cheap enough to call per Open.
EmbCpu DetectEmbCpu();

// A generated kernel C[m, n] (+)= A[m, k] · B[k, n], column-major, shapes and leading
// dimensions fixed when it was generated; called as kernel(a, b, c).
using EmbKernel = void (*)(const float*, const float*, float*, ...);

// The kernel C[m, n] = A[m, k] · B[k, n] (C overwritten) for these shapes, or nullptr when
// libxsmm generates none here. Each call asks libxsmm's registry: dispatch once per shape and
// keep the kernel.
EmbKernel DispatchEmbProduct(const EmbCpu& cpu, int m, int n, int k, int lda, int ldb, int ldc);

// One linear layer's weight W[out, in] (PyTorch's layout), ready for y[rows, out] += x[rows, in] · Wᵀ
// with x's rows `in` floats apart and y's rows `out` floats apart.
class PackedLinear {
 public:
  // Rows of x one kernel call takes; the product's units hold whole tiles.
  static constexpr int kRowTile = 32;

  // A generated kernel C += A · B (column-major, shapes fixed when it was generated).
  using Kernel = EmbKernel;

  PackedLinear() = default;
  PackedLinear(PackedLinear&&) noexcept = default;
  PackedLinear& operator=(PackedLinear&&) noexcept = default;

  // Prepares w (which must outlive this object) for `kind` on cpu. With kLibxsmm the panels
  // are copied out of w; w is then only read again where no kernel could be had.
  void Pack(const float* w, int out, int in, EmbProducts kind, const EmbCpu& cpu);

  int out() const { return out_; }
  int in() const { return in_; }
  // Panels of output columns (one with OpenBLAS, whose product is split by columns instead).
  int panels() const { return panels_; }
  // Output columns per panel (the last panel may be narrower).
  int panel_width() const { return panel_; }
  // The weight as stored, [out, in].
  const float* stored() const { return w_; }
  // Bytes held beside the stored weights.
  size_t packed_bytes() const { return packed_ ? sizeof(float) * static_cast<size_t>(out_) * in_ : 0; }

  // y[r0..r1, columns of panels p0..p1) += x[r0..r1, :] · W[those columns, :]ᵀ.
  void MulAcc(const float* x, int r0, int r1, int p0, int p1, float* y) const;

 private:
  struct Free {
    void operator()(float* p) const;
  };
  // The kernel for a panel of `width` columns and `rows` rows (nullptr: use OpenBLAS).
  Kernel KernelFor(int width, int rows) const;

  const float* w_ = nullptr;
  int out_ = 0, in_ = 0;
  int panel_ = 0;   // output columns per panel (the last may be narrower)
  int panels_ = 0;
  std::unique_ptr<float[], Free> packed_;  // panel p: [in][width of p], column-major A of the kernel
  Kernel full_ = nullptr;       // panel_ × kRowTile
  Kernel last_full_ = nullptr;  // last panel × kRowTile
};

}  // namespace tw::nlp
