// The encoder's thread team: the calling thread and a fixed number of helper threads that share
// out the units of one step of the forward pass.
//
// Run hands numbered units out one chunk at a time to whoever is free, so a helper that wakes late
// only takes what is left, and the caller waits only for helpers that joined before it ran out of
// units. Between steps the helpers poll briefly, then sleep on an atomic until the next Run.
// (With OpenBLAS's own threads for the products, its idle workers spin for tens of milliseconds
// after each product and took a fifth of the CPU from the steps in between; hence a team of our
// own, and OpenBLAS held to one thread inside it.)
//
// Thread safety: one Run at a time (the embedder's gate lets one pass at a time use the team); fn
// runs on the caller and the helpers at once and must only touch what its units own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace tw::nlp {

// Threads the encoder uses when its caller does not say: OpenBLAS's own rule for its thread count
// (OPENBLAS_NUM_THREADS, else GOTO_NUM_THREADS, else OMP_NUM_THREADS, else one per core this
// process may run on; never more than the cores), worked out from the environment without
// touching OpenBLAS's process-wide setting.
int EmbDefaultThreads();

// What stops a Run from handing out further chunks: either flag, when given, being non-zero.
struct TeamStop {
  TeamStop() = default;
  TeamStop(const std::atomic<int>* first, const std::atomic<int>* second = nullptr) : a(first), b(second) {}  // NOLINT(google-explicit-constructor)
  bool raised() const {
    return (a != nullptr && a->load(std::memory_order_relaxed) != 0) ||
           (b != nullptr && b->load(std::memory_order_relaxed) != 0);
  }
  const std::atomic<int>* a = nullptr;
  const std::atomic<int>* b = nullptr;
};

class BertTeam {
 public:
  // Starts `helpers` threads (0: the caller works alone).
  explicit BertTeam(int helpers);
  ~BertTeam();
  BertTeam(const BertTeam&) = delete;
  BertTeam& operator=(const BertTeam&) = delete;

  // The caller plus the helpers.
  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls fn(ctx, who, begin, end) over [0, units) in chunks of `chunk` units, on this thread
  // (who 0) and the helpers (who 1 .. size()-1); returns when every unit handed out is done. One
  // Run at a time. With `stop`, no chunk is handed out once it is raised: the units done are
  // then [0, returned) and the caller may run the rest later. Returns the units done.
  int Run(int units, int chunk, void (*fn)(void* ctx, int who, int begin, int end), void* ctx,
          TeamStop stop = {});

  template <class F>
  int Run(int units, int chunk, F&& f, TeamStop stop = {}) {
    using Fn = std::remove_reference_t<F>;
    return Run(units, chunk, [](void* c, int who, int b, int e) { (*static_cast<Fn*>(c))(who, b, e); },
               const_cast<void*>(static_cast<const void*>(&f)), stop);
  }

 private:
  static constexpr uint32_t kClosed = 1u << 31;
  void Loop(int who);
  void Work(int who);

  // The task; written by Run before it opens the gate.
  void (*fn_)(void*, int, int, int) = nullptr;
  void* ctx_ = nullptr;
  int units_ = 0, chunk_ = 1;
  TeamStop stop_at_;
  std::atomic<int> next_{0};          // first unit not yet handed out
  std::atomic<uint32_t> epoch_{0};    // counts tasks; helpers wait for it to change
  std::atomic<uint32_t> gate_{kClosed};  // helpers that joined the task; kClosed once the caller is done
  std::atomic<uint32_t> finished_{0};    // helpers that joined and are done
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tw::nlp
