// An approximate nearest-section index for large bases (hnswlib's navigable small-world graph), beside
// the exact in-memory index (vector_index.h), which stays the default and the fallback.
//
// Built on its own thread from the exact index's rows (the database is not read again) while the
// exact scan answers; kept in step with the same Changes the exact index gets. Each label is the
// section's rowid.
//
// Answers: the graph's candidates (ef of them) are ranked again by VectorIndex::Distance and vec0's
// order among equals, so a section found has the distance and the place in the order the exact
// path gives it; only recall differs (a true neighbour the graph missed is not there).
//
// Changes: Apply (called under the exact index's LockWrites(), after its Apply, so in commit order)
// only queues the change; the index's thread applies the queue, after the build when one is under
// way. While any change waits, Nearest declines and the exact index answers: a deleted section is
// never returned and an added one is never missed for want of an update. A question that finds the
// graph locked by an update declines too rather than wait for it.
//
// Failures (no memory, an hnswlib exception) mark it unusable for good (until the next start):
// Nearest declines from then on and its memory is given back.
//
// Memory: the graph keeps its own copy of every vector (2048 bytes) with its links at the base
// layer (4 + 2·M·4 bytes), the label, a lock and the lookup from label to node; deleted sections
// keep their node (marked) until the next start.
//
// Thread safety: every member function may be called from any thread at once. Searches share a
// lock; the index's thread holds it alone while it changes the graph.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "knowledge/vector_index.h"

namespace hnswlib {
template <typename T> class HierarchicalNSW;
class L2Space;
}  // namespace hnswlib

namespace tw::knowledge {

class ApproxIndex {
 public:
  struct Options {
    size_t min_sections = 1;    // Nearest declines while fewer sections are in the graph
    int m = 16;                 // links per node (twice that at the base layer)
    int ef_construction = 200;  // candidates kept while a node is linked
    int ef = 64;                // candidates kept by a search (at least k)
    int build_threads = 1;      // threads of the first build (the index's own and helpers)
    size_t batch_rows = 4096;   // rows copied from the exact index at a time
    // Called on the index's thread after each batch of the first build is in the graph (tests).
    std::function<void(size_t rows_built)> after_batch;
  };

  explicit ApproxIndex(Options options);
  ApproxIndex() : ApproxIndex(Options{}) {}
  ~ApproxIndex();
  ApproxIndex(const ApproxIndex&) = delete;
  ApproxIndex& operator=(const ApproxIndex&) = delete;

  // Starts the index's thread: builds the graph from `exact` (which must outlive this index), then
  // applies changes as they come. Logs at INFO when built (sections, milliseconds). Once only.
  void Start(const VectorIndex& exact);
  // A committed write, as the exact index got it (under its LockWrites(), after its Apply).
  void Apply(const VectorIndex::Change& change);

  // The k nearest sections of `query` (kDims floats) as the exact index orders them, and true;
  // false when it cannot answer now (not built yet, fewer sections than min_sections, a change
  // waiting, an update under way, unusable): the caller asks the exact index.
  bool Nearest(const float* query, int k, std::vector<NearestSection>* out) const;

  // Waits until the build is done and every change applied so far is in the graph (tests, bench);
  // false: unusable.
  bool WaitCurrent() const;
  // Sections in the graph (deleted ones not counted); 0 until built.
  size_t size() const { return live_.load(std::memory_order_acquire); }
  bool built() const { return built_.load(std::memory_order_acquire); }
  bool usable() const { return usable_.load(std::memory_order_acquire); }
  // Milliseconds the first build took (0 until built).
  int64_t build_ms() const { return build_ms_.load(std::memory_order_acquire); }
  // Bytes the graph holds (its allocations as hnswlib sizes them, the lookup and the places).
  size_t MemoryBytes() const;

 private:
  using Graph = hnswlib::HierarchicalNSW<float>;
  void Run(const VectorIndex& exact);
  void BuildFrom(const VectorIndex& exact);
  void AddRows(const std::vector<IndexedSection>& rows, const float* vectors, int threads);
  void ApplyNow(const VectorIndex::Change& change);  // graph_mu_ held exclusively
  void Reserve(size_t more);                         // graph_mu_ held exclusively (or no reader yet)
  void Fail(const char* what);

  const Options options_;
  std::unique_ptr<hnswlib::L2Space> space_;
  std::unique_ptr<Graph> graph_;
  std::vector<IndexedSection> places_;  // by the graph's node id
  mutable std::shared_mutex graph_mu_;

  mutable std::mutex mu_;  // the queue and the flags below
  mutable std::condition_variable cv_;
  std::deque<VectorIndex::Change> pending_;
  bool applying_ = false;  // the thread took changes off the queue and has not finished them
  bool stop_ = false;
  std::atomic<bool> current_{false};  // built and nothing waiting: searches may use the graph
  std::atomic<bool> built_{false};
  std::atomic<bool> usable_{true};
  std::atomic<size_t> live_{0};
  std::atomic<int64_t> build_ms_{0};
  std::thread thread_;
};

}  // namespace tw::knowledge
