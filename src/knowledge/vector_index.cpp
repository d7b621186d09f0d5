// The in-memory vector index: layout, loading, writes and the scan (see vector_index.h).
//
// This file is compiled without floating-point contraction: a multiply and an add must stay two
// roundings, as vec0 does them, or the distances would differ from the table's in the last bit.
#include "knowledge/vector_index.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "store/sqlite_db.h"

namespace tw::knowledge {

namespace {

// Keeps section vectors in blocks of 16 interleaved rows and answers exact k-nearest queries by
// scanning them all. A slot number ties the two stores together: slot n's vector lies in `blocks_`
// and its ids and place in `rows_[n]`, so a write must change both. Loading and applying changes
// fill slots under the exclusive `data_` lock, with `Reserve` called before a vector is stored. A
// query holds the shared lock, may hand its upper half to the helper thread, and merges the two
// sorted candidate lists. The distance kernels differ in width but must agree to the last bit.
constexpr int kDims = VectorIndex::kDims;
constexpr int kBlockRows = VectorIndex::kBlockRows;
// One block is 512 * 16 = 8192 floats. Dimension j of the row in lane l sits at j * 16 + l, so 16
// neighbouring floats are the same dimension of 16 rows.
constexpr size_t kBlockFloats = size_t{kDims} * kBlockRows;
constexpr size_t kRowBytes = sizeof(float) * kDims;

// Comes back in no promised order; `LoadRows` sorts the result by rowid before it searches it.
constexpr char kPlacesSql[] = "select rowid, chunk_id, chunk_offset from knowledge_b_rowids";
constexpr char kPlaceSql[] = "select chunk_id, chunk_offset from knowledge_b_rowids where rowid=?";
constexpr char kRowsSql[] = "select rowid, hid, serialnumber, sectionvec from knowledge_b";
// A chunk: its size, which slots hold a row, their rowids, vectors, documents and serial numbers
// (the metadata columns hid and serialnumber are vec0's chunk tables 00 and 01, 8 bytes a slot).
// The chunk tables declare a column named "rowid" (not an integer key), so `rowid` there is that
// column, which has no index the planner takes: joined on it, the query scanned every table once
// per chunk and sorted the blobs through a temporary tree (92 s at a million sections). vec0 reads
// these tables by their real rowid (blob handles), which `_rowid_` names: one lookup per chunk.
constexpr char kChunksSql[] =
    "select c.chunk_id, c.size, c.validity, c.rowids, v.vectors, h.data, s.data from knowledge_b_chunks c "
    "join knowledge_b_vector_chunks00 v on v._rowid_ = c.chunk_id "
    "join knowledge_b_metadatachunks00 h on h._rowid_ = c.chunk_id "
    "join knowledge_b_metadatachunks01 s on s._rowid_ = c.chunk_id order by c.chunk_id";
constexpr char kCountSql[] = "select count(*) from knowledge_b_rowids";

// Distances of `nblocks` blocks of 16 rows each to q, 16 per block into out (rooted), summed
// dimension 0 first in one float per row, as vec0 sums them.
void DistancesScalar(const float* blocks, size_t nblocks, const float* q, float* out) {
  // Every block is computed whole, so the unused lanes of a last, partly filled block get a
  // distance too. Callers must have room for nblocks * 16 results and ignore the surplus.
  for (size_t b = 0; b < nblocks; ++b) {
    const float* p = blocks + b * kBlockFloats;
    float acc[kBlockRows] = {};
    // The dimensions form the outer loop, so each accumulator takes its squares in the order 0, 1,
    // 2 and so on. Summing in another order or in partial sums would round differently and could
    // change the ranking of near-equal rows.
    for (int j = 0; j < kDims; ++j) {
      for (int l = 0; l < kBlockRows; ++l) {
        const float d = p[j * kBlockRows + l] - q[j];
        acc[l] += d * d;
      }
    }
    for (int l = 0; l < kBlockRows; ++l) out[b * kBlockRows + l] = std::sqrt(acc[l]);
  }
}

// Each register holds 8 rows, so a block needs two accumulators: a0 and a1 for p0, a2 and a3 for
// p1. A lane stays one row's running sum from start to end and lanes are never added together,
// which keeps the result identical to the scalar kernel's.
__attribute__((target("avx2"))) void DistancesAvx2(const float* blocks, size_t nblocks, const float* q, float* out) {
  size_t b = 0;
  // Two blocks (four accumulators) at a time keep the adds' latency hidden.
  for (; b + 2 <= nblocks; b += 2) {
    const float* p0 = blocks + b * kBlockFloats;
    const float* p1 = p0 + kBlockFloats;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int j = 0; j < kDims; ++j) {
      const __m256 qj = _mm256_broadcast_ss(q + j);
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(p0 + j * kBlockRows), qj);
      const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(p0 + j * kBlockRows + 8), qj);
      const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(p1 + j * kBlockRows), qj);
      const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(p1 + j * kBlockRows + 8), qj);
      // Separate multiply and add intrinsics rather than a fused one: fusing would skip the
      // rounding of the square and break the equality with the other kernels.
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(d2, d2));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(d3, d3));
    }
    float* o = out + b * kBlockRows;
    _mm256_storeu_ps(o, _mm256_sqrt_ps(a0));
    _mm256_storeu_ps(o + 8, _mm256_sqrt_ps(a1));
    _mm256_storeu_ps(o + 16, _mm256_sqrt_ps(a2));
    _mm256_storeu_ps(o + 24, _mm256_sqrt_ps(a3));
  }
  // With an odd block count one block is left, and the scalar kernel finishes it. The results may
  // be mixed because both compute the same bits. With 5 blocks, for instance, blocks 0 to 3 go
  // through the loop and block 4 through here.
  if (b < nblocks) DistancesScalar(blocks + b * kBlockFloats, nblocks - b, q, out + b * kBlockRows);
}

// One register covers a block's full line of 16 rows, so the main loop advances 4 blocks (64 rows)
// with one accumulator per block. The rounding rules of the narrower kernels hold here as well.
__attribute__((target("avx512f"))) void DistancesAvx512(const float* blocks, size_t nblocks, const float* q,
                                                         float* out) {
  size_t b = 0;
  for (; b + 4 <= nblocks; b += 4) {
    const float* p0 = blocks + b * kBlockFloats;
    const float* p1 = p0 + kBlockFloats;
    const float* p2 = p1 + kBlockFloats;
    const float* p3 = p2 + kBlockFloats;
    __m512 a0 = _mm512_set1_ps(0.0f), a1 = _mm512_set1_ps(0.0f), a2 = _mm512_set1_ps(0.0f), a3 = _mm512_set1_ps(0.0f);
    for (int j = 0; j < kDims; ++j) {
      const __m512 qj = _mm512_set1_ps(q[j]);
      const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(p0 + j * kBlockRows), qj);
      const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(p1 + j * kBlockRows), qj);
      const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(p2 + j * kBlockRows), qj);
      const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(p3 + j * kBlockRows), qj);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(d0, d0));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(d1, d1));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(d2, d2));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(d3, d3));
    }
    float* o = out + b * kBlockRows;
    // The mask 0xFFFF selects all 16 lanes, so no result is zeroed.
    _mm512_storeu_ps(o, _mm512_maskz_sqrt_ps(0xFFFF, a0));
    _mm512_storeu_ps(o + 16, _mm512_maskz_sqrt_ps(0xFFFF, a1));
    _mm512_storeu_ps(o + 32, _mm512_maskz_sqrt_ps(0xFFFF, a2));
    _mm512_storeu_ps(o + 48, _mm512_maskz_sqrt_ps(0xFFFF, a3));
  }
  // The remaining 0 to 3 blocks run one at a time with the same arithmetic, so a row's distance
  // does not depend on which loop handled it.
  for (; b < nblocks; ++b) {
    const float* p = blocks + b * kBlockFloats;
    __m512 a = _mm512_set1_ps(0.0f);
    for (int j = 0; j < kDims; ++j) {
      const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(p + j * kBlockRows), _mm512_set1_ps(q[j]));
      a = _mm512_add_ps(a, _mm512_mul_ps(d, d));
    }
    _mm512_storeu_ps(out + b * kBlockRows, _mm512_maskz_sqrt_ps(0xFFFF, a));
  }
}

// The processor must support the chosen set, since nothing is checked here; running an unsupported
// kernel would stop the process with an illegal instruction.
void Distances(ScanIsa isa, const float* blocks, size_t nblocks, const float* q, float* out) {
  switch (isa) {
    case ScanIsa::kAvx512: DistancesAvx512(blocks, nblocks, q, out); return;
    case ScanIsa::kAvx2: DistancesAvx2(blocks, nblocks, q, out); return;
    case ScanIsa::kScalar: DistancesScalar(blocks, nblocks, q, out); return;
  }
}

}  // namespace

ScanIsa DetectScanIsa() {
  // Has to precede the support queries when this runs before the program's constructors, for
  // example from a static initializer.
  __builtin_cpu_init();
  // Tested from widest to narrowest, as a processor with AVX-512 also reports AVX2.
  if (__builtin_cpu_supports("avx512f")) return ScanIsa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return ScanIsa::kAvx2;
  return ScanIsa::kScalar;
}

std::string_view ScanIsaName(ScanIsa isa) {
  switch (isa) {
    case ScanIsa::kAvx512: return "avx512";
    case ScanIsa::kAvx2: return "avx2";
    case ScanIsa::kScalar: return "scalar";
  }
  // Reached only by a value outside the enumerators. The views returned here refer to string
  // literals, so they stay valid for the whole run.
  return "scalar";
}

// A row on its way into the top k: the order key and where the row is.
struct VectorIndex::Candidate {
  // Kept as the float the kernel produced, so ties are exact bit ties; it is widened to double
  // only when the result is written out.
  float distance;
  int64_t chunk;
  int32_t offset;
  // The row's index in `rows_`, good only while the `data_` lock of the scan is held, because a
  // later change may move rows.
  uint32_t slot;
  // vec0's order: nearer first; among equals the earlier chunk, then the later slot.
  bool operator<(const Candidate& o) const {
    // "Less" means "ranks ahead". At distance 0.5, chunk 3 offset 9 ranks before chunk 3 offset 7,
    // and both rank before anything in chunk 4 at that distance.
    if (distance != o.distance) return distance < o.distance;
    if (chunk != o.chunk) return chunk < o.chunk;
    return offset > o.offset;
  }
};

VectorIndex::VectorIndex(int threads, ScanIsa isa, size_t split_rows) : isa_(isa), split_rows_(split_rows) {
  // Any count above 1 starts exactly one helper; with 1 or less `helper_` stays unjoinable, which
  // is how `Nearest` knows to scan alone.
  if (threads > 1) helper_ = std::thread([this] { HelperLoop(); });
}

VectorIndex::~VectorIndex() {
  if (helper_.joinable()) {
    {
      // The flag is set under the mutex so that it cannot slip in between the helper's test of its
      // predicate and its going to sleep, which would lose the wake-up and hang the join.
      std::lock_guard<std::mutex> lock(helper_mu_);
      stop_ = true;
    }
    helper_cv_.notify_all();
    helper_.join();
  }
  // Unmapped only after the join, since the helper reads these pages while it scans.
  if (blocks_ != nullptr) munmap(blocks_, mapped_bytes_);
}

// Sleeps until a job or the stop flag appears. It takes no `data_` lock of its own: the `Nearest`
// call that posted the job holds the shared lock until it has seen `job_done_`, and that keeps the
// rows and the mapping in place during the scan.
void VectorIndex::HelperLoop() {
  std::unique_lock<std::mutex> lock(helper_mu_);
  while (true) {
    helper_cv_.wait(lock, [this] { return stop_ || job_ready_; });
    if (stop_) return;
    job_ready_ = false;
    // Copied while locked, then scanned with the mutex released, so the posting thread can take
    // the mutex to wait.
    const Job job = job_;
    lock.unlock();
    ScanRange(job.query, job.begin, job.end, job.k, job.best);
    lock.lock();
    job_done_ = true;
    // Posting and finishing share one condition variable, so each side waits with its own
    // predicate and a wake-up meant for the other does no harm.
    helper_cv_.notify_all();
  }
}

// Grows the mapping by doubling, so appending one row at a time stays cheap. From empty, a request
// for 10000 rows goes 4096, 8192, 16384 rows, which at 2048 bytes a row maps 32 MiB. The mapping
// may move, so no pointer into `blocks_` may be kept across a call.
bool VectorIndex::Reserve(size_t rows) {
  if (rows <= capacity_) return true;
  size_t want = std::max<size_t>(capacity_ * 2, 4096);
  while (want < rows) want *= 2;
  // Whole blocks only: the kernels read all 16 lanes of the last block, even when fewer rows fill
  // it.
  want = (want + kBlockRows - 1) / kBlockRows * kBlockRows;
  const size_t bytes = want * kRowBytes;
  void* p = nullptr;
  if (blocks_ == nullptr) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The pages move with their contents: no copy of the vectors.
    p = mremap(blocks_, mapped_bytes_, bytes, MREMAP_MAYMOVE);
  }
  // Returning before the fields are set leaves the old mapping, which a failed `mremap` does not
  // touch, fully in use.
  if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused where huge pages are not offered
#endif
  blocks_ = static_cast<float*>(p);
  mapped_bytes_ = bytes;
  capacity_ = want;
  return true;
}

// Scatters one vector over its block. Slot 37 is block 2, lane 5, so its dimension 3 goes to float
// 2 * 8192 + 3 * 16 + 5 = 16437. The slot must lie below `capacity_`; `rows_` is left to the
// caller.
void VectorIndex::PutRow(size_t slot, const float* v) {
  float* block = blocks_ + slot / kBlockRows * kBlockFloats;
  const size_t lane = slot % kBlockRows;
  for (int j = 0; j < kDims; ++j) block[j * kBlockRows + lane] = v[j];
}

void VectorIndex::PutRows(size_t first, const char* const* rows, size_t count) {
  float* block = blocks_ + first / kBlockRows * kBlockFloats;
  // Lane plus count must not exceed 16, or the writes would run into the next dimension's line.
  const size_t lane = first % kBlockRows;
  // One dimension of the block's rows at a time: each line of the block is written whole while
  // the (at most 16) rows it comes from stay in the first-level cache.
  for (int j = 0; j < kDims; ++j) {
    float* line = block + j * kBlockRows + lane;
    // The sources are raw blob bytes with no promised float alignment, hence `memcpy` instead of a
    // float load.
    for (size_t l = 0; l < count; ++l) std::memcpy(line + l, rows[l] + j * sizeof(float), sizeof(float));
  }
}

// Copies the vector only; the caller moves the matching `rows_` entry, or the slot would pair one
// row's vector with another's ids.
void VectorIndex::MoveRow(size_t from, size_t to) {
  const float* src = blocks_ + from / kBlockRows * kBlockFloats;
  float* dst = blocks_ + to / kBlockRows * kBlockFloats;
  const size_t ls = from % kBlockRows;
  const size_t ld = to % kBlockRows;
  for (int j = 0; j < kDims; ++j) dst[j * kBlockRows + ld] = src[j * kBlockRows + ls];
}

size_t VectorIndex::size() const {
  std::shared_lock<std::shared_mutex> lock(data_);
  return rows_.size();
}

std::vector<IndexedSection> VectorIndex::Rows() const {
  std::shared_lock<std::shared_mutex> lock(data_);
  return rows_;
}

size_t VectorIndex::MemoryBytes() const {
  std::shared_lock<std::shared_mutex> lock(data_);
  // Counts capacity, not use: room mapped or reserved ahead of the rows is included.
  return mapped_bytes_ + rows_.capacity() * sizeof(IndexedSection);
}

Status VectorIndex::ReadPlaces(const store::Conn& conn, std::vector<IndexedSection>* rows) {
  if (conn.backend() == store::Backend::kPostgres) {
    // No query is needed here, because the rowid itself serves as the place.
    for (IndexedSection& r : *rows) {
      r.chunk = r.rowid;
      r.offset = 0;
    }
    return Status::OK();
  }
  store::Stmt q;
  if (Status st = conn.Prepare(kPlaceSql, &q); !st.ok()) return st;
  for (IndexedSection& r : *rows) {
    q.BindAll(r.rowid);
    bool found = false;
    if (Status st = q.Step(&found); !st.ok()) return st;
    // A missing row ends the call with an error; rows earlier in the list already have their
    // places filled in by then.
    if (!found) return Status::Error("vector index: no place for row " + std::to_string(r.rowid));
    r.chunk = q.Int(0);
    r.offset = static_cast<int32_t>(q.Int(1));
    q.Reset();
  }
  return Status::OK();
}

Status VectorIndex::Load(store::Pool& db, const std::function<void(size_t, size_t)>& progress, LoadPath path) {
  store::Conn conn;
  // The connection is taken before the locks, so waiting for the pool does not hold up scans or
  // writers. If it fails, the present contents stay as they are.
  if (Status st = db.Acquire(&conn); !st.ok()) return st;
  // `writes_` first, then `data_`: the same order a writer follows with `LockWrites` and `Apply`,
  // so the two cannot deadlock. Both are held for the entire load, and scans wait until it ends.
  std::lock_guard<std::mutex> writes(writes_);
  std::unique_lock<std::shared_mutex> lock(data_);
  rows_.clear();
  Status st = conn.backend() == store::Backend::kPostgres ? LoadTable(conn, progress)
               : path == LoadPath::kChunks                  ? LoadChunks(conn, progress)
                                                            : LoadRows(conn, progress);
  // A partial load must not answer queries, so its rows are dropped and the index is marked
  // unusable. The mapping is kept, and a later successful load makes the index usable again.
  if (!st.ok()) rows_.clear();
  usable_.store(st.ok(), std::memory_order_release);
  return st;
}

Status VectorIndex::AppendLoaded(const IndexedSection& s, std::string_view vec) {
  // Reserve, store the vector, then push the row: `rows_.size()` is the target slot until the push
  // advances it.
  if (!Reserve(rows_.size() + 1)) return Status::Error("vector index: no memory for the vectors");
  float v[kDims];
  std::memcpy(v, vec.data(), kRowBytes);
  PutRow(rows_.size(), v);
  rows_.push_back(s);
  return Status::OK();
}

Status VectorIndex::LoadChunks(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress) {
  int64_t total = 0;
  if (Status st = conn.QueryInt(kCountSql, &total); !st.ok()) return st;
  rows_.reserve(static_cast<size_t>(total));
  // The count only sizes the memory in advance. The loop still reserves per row, so a table that
  // holds more rows than counted is loaded too.
  if (!Reserve(static_cast<size_t>(total))) return Status::Error("vector index: no memory for the vectors");
  store::Stmt q;
  if (Status st = conn.Prepare(kChunksSql, &q); !st.ok()) return st;
  size_t read = 0;
  size_t reported = 0;
  for (bool row = true;;) {
    if (Status st = q.Step(&row); !st.ok()) return st;
    if (!row) break;
    const int64_t chunk = q.Int(0);
    const size_t size = static_cast<size_t>(q.Int(1));
    const std::string_view validity = q.BlobView(2);
    const std::string_view rowids = q.BlobView(3);
    const std::string_view vectors = q.BlobView(4);
    const std::string_view hids = q.BlobView(5);
    const std::string_view serials = q.BlobView(6);
    // Checked before any offset is computed, as the copies below trust `size`. A chunk of 1024
    // slots needs 128 bytes of validity bits, 8192 bytes for each 8-byte column and 2 MiB of
    // vectors.
    if (validity.size() * 8 < size || rowids.size() < size * 8 || vectors.size() < size * kRowBytes ||
        hids.size() < size * 8 || serials.size() < size * 8) {
      return Status::Error("vector index: chunk " + std::to_string(chunk) + " is shorter than its size");
    }
    // Rows wait here until their block's line is full (or the chunk ends): the blobs stay valid
    // until the next step.
    const char* pending[kBlockRows];
    size_t npending = 0;
    // Pending rows are already in `rows_`, so their first slot is the size minus `npending`. If a
    // chunk starts at slot 1000 (lane 8), the first flush comes after 8 rows, at size 1008, and
    // later ones after 16, so a batch never crosses a block.
    auto flush = [&] {
      if (npending != 0) PutRows(rows_.size() - npending, pending, npending);
      npending = 0;
    };
    for (size_t i = 0; i < size; ++i) {
      // One bit per slot, lowest bit first: slot 13 is bit 5 of byte 1. Slots with a clear bit
      // hold no row and are skipped, while `offset` still counts them.
      if ((static_cast<unsigned char>(validity[i / 8]) >> (i % 8) & 1) == 0) continue;
      IndexedSection s;
      int64_t word = 0;
      std::memcpy(&s.rowid, rowids.data() + i * 8, 8);
      std::memcpy(&word, hids.data() + i * 8, 8);
      s.hid = static_cast<int32_t>(word);
      std::memcpy(&word, serials.data() + i * 8, 8);
      s.serialnumber = static_cast<int32_t>(word);
      s.chunk = chunk;
      s.offset = static_cast<int32_t>(i);
      if (!Reserve(rows_.size() + 1)) return Status::Error("vector index: no memory for the vectors");
      rows_.push_back(s);
      pending[npending++] = vectors.data() + i * kRowBytes;
      if (rows_.size() % kBlockRows == 0) flush();
      ++read;
    }
    flush();
    if (progress && read - reported >= 100000) {
      reported = read;
      progress(read, static_cast<size_t>(total));
    }
  }
  // A last report for the rows since the previous one; loads under 100000 rows report nothing.
  if (progress && reported != read && read >= 100000) progress(read, static_cast<size_t>(total));
  return Status::OK();
}

Status VectorIndex::LoadTable(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress) {
  int64_t total = 0;
  if (Status st = conn.QueryInt("select count(*) from knowledge_b", &total); !st.ok()) return st;
  rows_.reserve(static_cast<size_t>(total));
  if (!Reserve(static_cast<size_t>(total))) return Status::Error("vector index: no memory for the vectors");
  // Batches keep the result that libpq holds in memory small.
  constexpr int kBatchRows = 4096;
  store::Stmt q;
  if (Status st = conn.Prepare("select rowid, hid, serialnumber, sectionvec from knowledge_b where rowid > ? "
                               "order by rowid limit ?",
                               &q);
      !st.ok()) {
    return st;
  }
  size_t read = 0;
  int64_t last = 0;
  // A full batch means there may be more. 10000 rows arrive as 4096, 4096 and 1808, and the short
  // one ends the loop; exactly 8192 rows take a third, empty batch.
  for (int got = kBatchRows; got == kBatchRows;) {
    got = 0;
    q.BindAll(last, kBatchRows);
    for (bool row = true;;) {
      if (Status st = q.Step(&row); !st.ok()) return st;
      if (!row) break;
      ++got;
      IndexedSection s;
      s.rowid = q.Int(0);
      s.hid = static_cast<int32_t>(q.Int(1));
      s.serialnumber = static_cast<int32_t>(q.Int(2));
      s.chunk = s.rowid;
      s.offset = 0;
      // The next batch starts after this rowid, so the order by rowid is what keeps batches from
      // skipping or repeating rows.
      last = s.rowid;
      const std::string_view vec = q.BlobView(3);
      if (vec.size() != kRowBytes) {
        return Status::Error("vector index: row " + std::to_string(s.rowid) + " has a vector of " +
                             std::to_string(vec.size()) + " bytes");
      }
      if (Status st = AppendLoaded(s, vec); !st.ok()) return st;
      // `read` advances only when a callback is given; without one it stays 0, and the final
      // report is guarded the same way.
      if (progress && (++read % 100000 == 0)) progress(read, static_cast<size_t>(total));
    }
    q.Reset();
  }
  if (progress && read % 100000 != 0 && read >= 100000) progress(read, static_cast<size_t>(total));
  return Status::OK();
}

Status VectorIndex::LoadRows(const store::Conn& conn, const std::function<void(size_t, size_t)>& progress) {
  int64_t total = 0;
  if (Status st = conn.QueryInt(kCountSql, &total); !st.ok()) return st;
  // The places first, by rowid.
  std::vector<IndexedSection> places;
  places.reserve(static_cast<size_t>(total));
  {
    store::Stmt q;
    if (Status st = conn.Prepare(kPlacesSql, &q); !st.ok()) return st;
    for (bool row = true;;) {
      if (Status st = q.Step(&row); !st.ok()) return st;
      if (!row) break;
      IndexedSection s;
      s.rowid = q.Int(0);
      s.chunk = q.Int(1);
      s.offset = static_cast<int32_t>(q.Int(2));
      places.push_back(s);
    }
  }
  // Sorted so that each table row can find its place by binary search below.
  std::sort(places.begin(), places.end(), [](const IndexedSection& a, const IndexedSection& b) { return a.rowid < b.rowid; });

  rows_.reserve(places.size());
  if (!Reserve(places.size())) return Status::Error("vector index: no memory for the vectors");
  store::Stmt q;
  if (Status st = conn.Prepare(kRowsSql, &q); !st.ok()) return st;
  size_t read = 0;
  for (bool row = true;;) {
    if (Status st = q.Step(&row); !st.ok()) return st;
    if (!row) break;
    IndexedSection s;
    s.rowid = q.Int(0);
    s.hid = static_cast<int32_t>(q.Int(1));
    s.serialnumber = static_cast<int32_t>(q.Int(2));
    auto place = std::lower_bound(places.begin(), places.end(), s.rowid,
                                  [](const IndexedSection& p, int64_t r) { return p.rowid < r; });
    const std::string vec = q.BlobValue(3);
    // `lower_bound` gives the first place not below the rowid, which may belong to another row, so
    // equality is tested too. The size test protects the fixed-length copy in `AppendLoaded`.
    if (place == places.end() || place->rowid != s.rowid || vec.size() != kRowBytes) {
      return Status::Error("vector index: row " + std::to_string(s.rowid) + " has no place or a vector of " +
                           std::to_string(vec.size()) + " bytes");
    }
    s.chunk = place->chunk;
    s.offset = place->offset;
    if (Status st = AppendLoaded(s, vec); !st.ok()) return st;
    if (progress && (++read % 100000 == 0)) progress(read, static_cast<size_t>(total));
  }
  if (progress && read % 100000 != 0 && read >= 100000) progress(read, static_cast<size_t>(total));
  return Status::OK();
}

void VectorIndex::Apply(const Change& change) {
  std::unique_lock<std::shared_mutex> lock(data_);
  // Removals go first, so a rowid that is both removed and added, as in an update, ends up with
  // its new row. Removed rowids the index does not hold are ignored.
  if (!change.removed.empty()) {
    const std::unordered_set<int64_t> gone(change.removed.begin(), change.removed.end());
    size_t n = rows_.size();
    for (size_t i = 0; i < n;) {
      if (!gone.contains(rows_[i].rowid)) {
        ++i;
        continue;
      }
      // The last row fills the hole and `i` stays put, because the row moved in may itself be due
      // for removal. With A, B, C, D and B and D removed: D fills slot 1, is found gone, C
      // replaces it, and A, C remain.
      --n;
      if (i != n) {
        MoveRow(n, i);
        rows_[i] = rows_[n];
      }
    }
    rows_.resize(n);
  }
  if (!change.added.empty()) {
    if (!Reserve(rows_.size() + change.added.size())) {
      // The removals are done but the new rows have no room, so the index no longer matches the
      // table and is marked unusable.
      usable_.store(false, std::memory_order_release);
      return;
    }
    for (size_t i = 0; i < change.added.size(); ++i) {
      PutRow(rows_.size(), change.vectors.data() + i * kDims);
      rows_.push_back(change.added[i]);
    }
  }
}

// Leaves the best k rows of [begin, end) in `best`, sorted. `begin` must be a multiple of 16,
// since distances are computed from a block's start, and k must be at least 1, because `back()` is
// read once the list is full.
void VectorIndex::ScanRange(const float* query, size_t begin, size_t end, int k, std::vector<Candidate>* best) const {
  best->clear();
  // A few blocks at a time: the distances of a step stay in the first level cache.
  constexpr size_t kStepBlocks = 16;
  float dist[kStepBlocks * kBlockRows];
  const size_t kk = static_cast<size_t>(k);
  for (size_t first = begin; first < end; first += kStepBlocks * kBlockRows) {
    const size_t last = std::min(end, first + kStepBlocks * kBlockRows);
    // Rounded up to whole blocks. With end = 1000 the last step covers rows 768 to 999: 232 rows,
    // 15 blocks, 240 distances, of which the last 8 are not looked at.
    const size_t nblocks = (last - first + kBlockRows - 1) / kBlockRows;
    Distances(isa_, blocks_ + first / kBlockRows * kBlockFloats, nblocks, query, dist);
    for (size_t r = first; r < last; ++r) {
      const float d = dist[r - first];
      // Rejects most rows of a large scan without touching `rows_`. Only strictly greater
      // distances go; an equal one may still win by its place and needs the full comparison.
      if (best->size() == kk && d > best->back().distance) continue;
      const IndexedSection& s = rows_[r];
      const Candidate c{d, s.chunk, s.offset, static_cast<uint32_t>(r)};
      if (best->size() == kk) {
        if (!(c < best->back())) continue;
        best->pop_back();
      }
      // Insertion keeps the list sorted, so its back is always the one to beat. With k = 2 and
      // distances 0.1 and 0.4 held, 0.3 drops 0.4 and lands second.
      best->insert(std::upper_bound(best->begin(), best->end(), c), c);
    }
  }
}

void VectorIndex::Nearest(const float* query, int k, std::vector<NearestSection>* out) const {
  out->clear();
  std::shared_lock<std::shared_mutex> lock(data_);
  const size_t n = rows_.size();
  if (n == 0 || k <= 0) return;
  k = static_cast<int>(std::min<size_t>(static_cast<size_t>(k), n));
  std::vector<Candidate> best;
  std::vector<Candidate> other;
  // The helper takes the second half when it is free; else this thread scans it all.
  std::unique_lock<std::mutex> helper(helper_busy_, std::defer_lock);
  // The halves meet at a block's edge.
  const size_t mid = (n / 2 + kBlockRows - 1) / kBlockRows * kBlockRows;
  // `try_lock` comes last, so the helper is claimed only when it will be used. It never waits: a
  // second query running at the same time scans everything on its own thread.
  if (helper_.joinable() && n >= split_rows_ && mid < n && helper.try_lock()) {
    {
      std::lock_guard<std::mutex> g(helper_mu_);
      job_ = Job{query, mid, n, k, &other};
      job_ready_ = true;
      // Cleared along with posting the job, or the wait below could take the previous job's
      // completion for this one's.
      job_done_ = false;
    }
    helper_cv_.notify_all();
    ScanRange(query, 0, mid, k, &best);
    std::unique_lock<std::mutex> g(helper_mu_);
    // The job points at `query` and at the local `other`, so this call may not go on or return
    // before the helper has finished.
    helper_cv_.wait(g, [this] { return job_done_; });
  } else {
    ScanRange(query, 0, n, k, &best);
  }
  // Any row among the k nearest overall is among the k nearest of its own half, so sorting at most
  // 2k candidates and cutting to k gives the same answer as a single scan. `other` is empty when
  // there was no split.
  best.insert(best.end(), other.begin(), other.end());
  std::sort(best.begin(), best.end());
  if (best.size() > static_cast<size_t>(k)) best.resize(static_cast<size_t>(k));
  out->reserve(best.size());
  for (const Candidate& c : best) {
    const IndexedSection& s = rows_[c.slot];
    out->push_back({s.rowid, s.hid, s.serialnumber, static_cast<double>(c.distance)});
  }
}

// Both arguments must hold 512 floats. Swapping them gives the same bits, as a difference and its
// negation have equal squares.
float VectorIndex::Distance(const float* a, const float* b) {
  // DistancesScalar's sum for one row: dimension 0 first, one float, multiply and add rounded apart.
  float acc = 0;
  for (int j = 0; j < kDims; ++j) {
    const float d = a[j] - b[j];
    acc += d * d;
  }
  return std::sqrt(acc);
}

size_t VectorIndex::CopyRowsBelow(size_t end, size_t count, std::vector<IndexedSection>* rows,
                                  std::vector<float>* vectors) const {
  std::shared_lock<std::shared_mutex> lock(data_);
  end = std::min(end, rows_.size());
  // Taking the smaller of `end` and `count` keeps the unsigned subtraction from wrapping. With
  // 1000 rows and steps of 300 the calls return 700, 400, 100 and 0, each result being the next
  // call's `end`.
  const size_t begin = end - std::min(end, count);
  rows->insert(rows->end(), rows_.begin() + static_cast<ptrdiff_t>(begin), rows_.begin() + static_cast<ptrdiff_t>(end));
  const size_t at = vectors->size();
  vectors->resize(at + (end - begin) * kDims);
  float* out = vectors->data() + at;
  for (size_t r = begin; r < end; ++r, out += kDims) {
    const float* block = blocks_ + r / kBlockRows * kBlockFloats;
    const size_t lane = r % kBlockRows;
    // Gathers a row's lane back into 512 consecutive floats, the reverse of `PutRow`.
    for (int j = 0; j < kDims; ++j) out[j] = block[j * kBlockRows + lane];
  }
  return begin;
}

}  // namespace tw::knowledge
