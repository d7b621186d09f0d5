#include "nlp/emb_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tw::nlp {
namespace {

struct Case {
  int rows, in, out;
};

// y0 + x · wᵀ in double.
std::vector<double> Reference(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& y0,
                              const Case& c) {
  std::vector<double> y(y0.begin(), y0.end());
  for (int r = 0; r < c.rows; ++r) {
    for (int j = 0; j < c.out; ++j) {
      double acc = 0;
      for (int k = 0; k < c.in; ++k) acc += double{x[static_cast<size_t>(r) * c.in + k]} * w[static_cast<size_t>(j) * c.in + k];
      y[static_cast<size_t>(r) * c.out + j] += acc;
    }
  }
  return y;
}

std::vector<float> Random(size_t n, std::mt19937* rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (float& f : v) f = u(*rng);
  return v;
}

// Largest difference relative to the largest reference value.
double RelErr(const std::vector<float>& got, const std::vector<double>& want) {
  double m = 0, big = 1e-30;
  for (double v : want) big = std::max(big, std::fabs(v));
  for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::fabs(got[i] - want[i]));
  return m / big;
}

// When a test run caps the instruction set, the products must really run on the capped one
// ("generic": no generated kernels, OpenBLAS takes every product).
TEST(EmbGemm, RunsOnTheInstructionSetAskedFor) {
  const std::string isa = DetectEmbCpu().isa;
  if (const char* target = std::getenv("LIBXSMM_TARGET"); target != nullptr && *target != '\0') {
    EXPECT_EQ(isa, target);
  } else {
    EXPECT_NE(isa, "generic") << "no generated kernels on this processor";
  }
}

// Shapes around every edge: rows not a whole tile, more rows than a block, columns not a whole
// panel, a single column, the encoder's four products.
TEST(EmbGemm, ProductsMatchDoubleReference) {
  const Case cases[] = {{1, 512, 1536}, {5, 512, 512},  {32, 512, 2048}, {45, 2048, 512}, {300, 64, 96},
                        {7, 33, 1},     {64, 16, 200},  {33, 100, 70},   {2, 3, 5}};
  std::mt19937 rng(3);
  const EmbCpu cpu = DetectEmbCpu();
  for (EmbProducts kind : {EmbProducts::kLibxsmm, EmbProducts::kOpenBlas}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.in) + "→" + std::to_string(c.out) +
                   (kind == EmbProducts::kLibxsmm ? " libxsmm" : " openblas"));
      const auto x = Random(static_cast<size_t>(c.rows) * c.in, &rng, 1.0f);
      const auto w = Random(static_cast<size_t>(c.out) * c.in, &rng, 0.1f);
      const auto y0 = Random(static_cast<size_t>(c.rows) * c.out, &rng, 1.0f);
      const auto want = Reference(x, w, y0, c);
      PackedLinear p;
      p.Pack(w.data(), c.out, c.in, kind, cpu);
      ASSERT_GE(p.panels(), 1);
      // All at once, then the same product unit by unit (a panel × a row range) as the encoder's
      // team cuts it: both must give the reference.
      std::vector<float> y = y0;
      p.MulAcc(x.data(), 0, c.rows, 0, p.panels(), y.data());
      EXPECT_LT(RelErr(y, want), 1e-5);
      std::vector<float> y_units = y0;
      for (int r0 = 0; r0 < c.rows; r0 += 40) {
        for (int q = p.panels() - 1; q >= 0; --q) {
          p.MulAcc(x.data(), r0, std::min(c.rows, r0 + 40), q, q + 1, y_units.data());
        }
      }
      EXPECT_LT(RelErr(y_units, want), 1e-5);
    }
  }
}

// Attention's kernels: C[m, n] = A[m, k] · B[k, n], column-major, with the strides attention
// uses (operands inside wider rows), C overwritten whatever it held; none without generated kernels.
TEST(EmbGemm, DispatchedProductsMatchDoubleReference) {
  const EmbCpu cpu = DetectEmbCpu();
  const struct Shape {
    int m, n, k, lda, ldb, ldc;
  } shapes[] = {{1, 1, 64, 1, 1536, 1},   {37, 37, 64, 37, 1536, 37}, {64, 37, 37, 1536, 37, 512},
                {512, 512, 64, 512, 1536, 512}, {64, 5, 5, 1536, 5, 512}, {3, 2, 7, 4, 9, 5}};
  std::mt19937 rng(4);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
    EmbKernel kernel = DispatchEmbProduct(cpu, s.m, s.n, s.k, s.lda, s.ldb, s.ldc);
    if (!cpu.jit) {
      EXPECT_EQ(kernel, nullptr);
      continue;
    }
    ASSERT_NE(kernel, nullptr);
    const auto a = Random(static_cast<size_t>(s.lda) * s.k, &rng, 1.0f);
    const auto b = Random(static_cast<size_t>(s.ldb) * s.n, &rng, 1.0f);
    std::vector<float> c(static_cast<size_t>(s.ldc) * s.n, 7.0f);
    kernel(a.data(), b.data(), c.data());
    double err = 0, big = 1e-30;
    for (int j = 0; j < s.n; ++j) {
      for (int i = 0; i < s.m; ++i) {
        double want = 0;
        for (int q = 0; q < s.k; ++q) {
          want += double{a[static_cast<size_t>(q) * s.lda + i]} * b[static_cast<size_t>(j) * s.ldb + q];
        }
        big = std::max(big, std::fabs(want));
        err = std::max(err, std::fabs(c[static_cast<size_t>(j) * s.ldc + i] - want));
      }
      // Rows of C past m (inside the stride) are not C's: left as they were.
      for (int i = s.m; i < s.ldc; ++i) ASSERT_EQ(c[static_cast<size_t>(j) * s.ldc + i], 7.0f);
    }
    EXPECT_LT(err / big, 1e-5);
  }
}

// A unit writes only its own rows and columns; the rest of y (other units' part) is untouched.
TEST(EmbGemm, UnitTouchesOnlyItsBlock) {
  const Case c{70, 64, 150};
  std::mt19937 rng(9);
  const auto x = Random(static_cast<size_t>(c.rows) * c.in, &rng, 1.0f);
  const auto w = Random(static_cast<size_t>(c.out) * c.in, &rng, 0.1f);
  PackedLinear p;
  p.Pack(w.data(), c.out, c.in, EmbProducts::kLibxsmm, DetectEmbCpu());
  // The second panel when there are several (without generated kernels there is one).
  const int q = p.panels() > 1 ? 1 : 0;
  const int panel = p.panel_width();
  std::vector<float> y(static_cast<size_t>(c.rows) * c.out, 7.0f);
  p.MulAcc(x.data(), 10, 43, q, q + 1, y.data());
  for (int r = 0; r < c.rows; ++r) {
    for (int j = 0; j < c.out; ++j) {
      const bool inside = r >= 10 && r < 43 && j >= q * panel && j < std::min(c.out, (q + 1) * panel);
      if (!inside) {
        ASSERT_EQ(y[static_cast<size_t>(r) * c.out + j], 7.0f) << "row " << r << " col " << j;
      }
    }
  }
}

}  // namespace
}  // namespace tw::nlp
