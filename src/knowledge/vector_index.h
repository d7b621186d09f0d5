// The sections' vectors in memory, beside knowledge_b (which stays the truth): the exact nearest
// sections of a question without a query of the vector table.
//
// What it answers is what the vec0 query `sectionvec match ? and k = ?` answers, row for row:
// - the distance is vec0's L2 distance on float32, summed in the same order (dimension 0 first,
//   one float accumulator, no fused multiply-add) and rooted in float, so the values are equal
//   bit for bit;
// - equal distances come in vec0's order: vec0 scans its chunks in chunk order, keeps the best of
//   a chunk with the later slot first among equals, and lets an earlier chunk's rows stay ahead of
//   a later chunk's. Each row therefore keeps its vec0 place (chunk id, offset in the chunk), read
//   from the table's rowid shadow table, and the order is (distance, chunk, offset descending).
//   Places of deleted rows are reused by vec0, so the place is read, never derived from the rowid.
//
// Memory: the vectors sit in one anonymous mapping (transparent huge pages asked for), in blocks
// of 16 rows stored dimension by dimension, so one vector instruction reads one dimension of 16
// rows and sums 16 distances in vec0's order at once; 2048 bytes per section, plus 32 bytes of
// place and document per section, plus the free room of the mapping (it doubles when full).
//
// Writers hand it what they committed (Change), after the commit and never before: a rolled back
// write leaves it as it was. Begin a change with LockWrites() before the commit and Apply it under
// the same lock, so changes apply in commit order. Scans hold a shared lock; Apply holds the
// exclusive lock while it drops the removed rows (one pass over the rows' places, the last row
// moved into each hole), copies the new rows in and, when full, moves the mapping (mremap, no copy).
//
// Thread safety: every member function may be called from any thread at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/status.h"

namespace tw::store { class Pool; class Conn; }

namespace tw::knowledge {

// A section as the index holds it.
struct IndexedSection {
  int64_t rowid = 0;
  int32_t hid = 0;
  int32_t serialnumber = 0;
  int64_t chunk = 0;   // vec0's chunk id of the row
  int32_t offset = 0;  // the row's slot in that chunk
};

// One of the nearest sections, nearest first.
struct NearestSection {
  int64_t rowid = 0;
  int32_t hid = 0;
  int32_t serialnumber = 0;
  double distance = 0;  // as the vec0 query gives it (a float widened)
};

// The instruction set the scan uses.
enum class ScanIsa { kScalar, kAvx2, kAvx512 };
// The widest this processor offers.
ScanIsa DetectScanIsa();
std::string_view ScanIsaName(ScanIsa isa);

class VectorIndex {
 public:
  static constexpr int kDims = 512;       // knowledge_b's sectionvec float32[512]
  static constexpr int kBlockRows = 16;   // rows per block of the layout
  // Below this many rows one thread scans (a second thread's hand-over costs more than it saves).
  static constexpr size_t kSplitRows = 20000;

  // What one committed write changed: the rows `removed` (rowids) went, then `added` came
  // (vectors kDims floats each, in the order of `added`).
  struct Change {
    std::vector<int64_t> removed;
    std::vector<IndexedSection> added;
    std::vector<float> vectors;
  };

  // threads: 1 or 2 (the calling thread and one helper of the index's own); isa: the scan's
  // instruction set (DetectScanIsa() by default; capped for tests and comparisons); split_rows:
  // the size from which two threads scan.
  explicit VectorIndex(int threads = 2, ScanIsa isa = DetectScanIsa(), size_t split_rows = kSplitRows);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // How Load reads the table.
  enum class LoadPath {
    kChunks,  // vec0's chunk tables: 1024 vectors, places, documents and serial numbers per read
    kRows,    // the table's rows one by one, the places from its rowid table (measured slower)
  };

  // Replaces the contents with every row of knowledge_b. `progress` (may be empty) is told
  // (rows read, rows in all) now and then while a large table loads. On PostgreSQL the plain
  // table is read in rowid order, in batches (`path` does not apply); a row's place there is its
  // rowid (chunk = rowid, offset 0), so equal distances come in rowid order.
  Status Load(store::Pool& db, const std::function<void(size_t, size_t)>& progress = {},
              LoadPath path = LoadPath::kChunks);

  // Reads the vec0 places of `rows` (their rowids set) on the write's connection, inside its
  // transaction: the places vec0 gave the rows just inserted (on PostgreSQL: their rowids).
  static Status ReadPlaces(const store::Conn& conn, std::vector<IndexedSection>* rows);

  // Held from before a write's commit until its Apply (or its failure).
  std::unique_lock<std::mutex> LockWrites() const { return std::unique_lock<std::mutex>(writes_); }
  // Applies a committed write (under LockWrites()).
  void Apply(const Change& change);

  // The k nearest sections of `query` (kDims floats), nearest first, as the vec0 query gives
  // them. Fewer when the index holds fewer rows.
  void Nearest(const float* query, int k, std::vector<NearestSection>* out) const;

  size_t size() const;
  // The rows held now (place, document and rowid; no vectors).
  std::vector<IndexedSection> Rows() const;

  // For the approximate index (approx_index.h), read only:
  // The distance of two vectors as a scan computes it for a row (vec0's sum and rounding).
  static float Distance(const float* a, const float* b);
  // Whether a place comes before another among equal distances (vec0's order).
  static bool PlaceBefore(const IndexedSection& a, const IndexedSection& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.offset > b.offset;
  }
  // Copies the rows at slots [begin, end) out, with begin = end - count (not below 0) and end
  // capped at size(); appends them to `rows` and their vectors to `vectors`; returns begin.
  // Apply only ever moves rows to lower slots, so a copy taken from the last slot down to slot 0
  // in steps meets every row that stayed in the index from the first step to the last.
  size_t CopyRowsBelow(size_t end, size_t count, std::vector<IndexedSection>* rows, std::vector<float>* vectors) const;

  // False once a change could not be applied (no memory for the new rows): the index no longer
  // mirrors the table, and retrieval asks the table instead until the next start.
  bool usable() const { return usable_.load(std::memory_order_acquire); }
  ScanIsa isa() const { return isa_; }
  // Bytes the index holds now (the mapping and the per-row data).
  size_t MemoryBytes() const;

 private:
  struct Candidate;
  bool Reserve(size_t rows);           // exclusive lock held; false: no memory (nothing changed)
  void PutRow(size_t slot, const float* v);
  // Rows `first` .. first + count - 1, all in one block, from vectors as stored (kDims floats each).
  void PutRows(size_t first, const char* const* rows, size_t count);
  void MoveRow(size_t from, size_t to);
  // Appends one loaded row with its vector as stored (kRowBytes, checked by the caller).
  Status AppendLoaded(const IndexedSection& s, std::string_view vec);
  void ScanRange(const float* query, size_t begin, size_t end, int k, std::vector<Candidate>* best) const;
  void HelperLoop();
  Status LoadRows(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress);
  Status LoadChunks(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress);
  Status LoadTable(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress);

  const ScanIsa isa_;
  const size_t split_rows_;
  mutable std::mutex writes_;
  mutable std::shared_mutex data_;
  float* blocks_ = nullptr;  // capacity_ rows, blocks of kBlockRows rows dimension by dimension
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;
  std::vector<IndexedSection> rows_;
  std::atomic<bool> usable_{true};

  // The helper thread that scans the second half of a large index.
  struct Job {
    const float* query = nullptr;
    size_t begin = 0;
    size_t end = 0;
    int k = 0;
    std::vector<Candidate>* best = nullptr;
  };
  mutable std::mutex helper_busy_;  // owned by the scan that uses the helper
  mutable std::mutex helper_mu_;
  mutable std::condition_variable helper_cv_;
  mutable Job job_;
  mutable bool job_ready_ = false;
  mutable bool job_done_ = false;
  bool stop_ = false;
  std::thread helper_;
};

}  // namespace tw::knowledge
