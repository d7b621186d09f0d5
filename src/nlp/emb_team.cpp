#include "nlp/emb_team.h"

#include <cblas.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tw::nlp {
namespace {

void CpuRelax() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_ia32_pause();
#endif
}

// Polls before sleeping: a helper between two tasks, the caller for the helpers' last chunks.
constexpr int kHelperPolls = 2000;
constexpr int kCallerPolls = 200000;

// A positive count from the environment variable, else 0.
int PositiveFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  int n = 0;
  const char* end = v + std::strlen(v);
  const auto [p, ec] = std::from_chars(v, end, n);
  return ec == std::errc() && n > 0 ? n : 0;
}

}  // namespace

int EmbDefaultThreads() {
  // OpenBLAS's count of the cores this process may run on (its affinity mask).
  const int cores = std::max(1, openblas_get_num_procs());
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (const int n = PositiveFromEnv(name); n > 0) return std::min(n, cores);
  }
  return cores;
}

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
    // Every chunk taken before the stop is seen is done, so the units done stay a prefix.
    if (stop_at_.raised()) return;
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

int BertTeam::Run(int units, int chunk, void (*fn)(void*, int, int, int), void* ctx, TeamStop stop) {
  fn_ = fn;
  ctx_ = ctx;
  units_ = units;
  stop_at_ = stop;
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
  return std::min(next_.load(std::memory_order_relaxed), units_);
}

}  // namespace tw::nlp
