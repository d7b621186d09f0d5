// The approximate index over hnswlib (see approx_index.h).
#include "knowledge/approx_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/log.h"

namespace tw::knowledge {

namespace {

constexpr int kDims = VectorIndex::kDims;
constexpr size_t kSeed = 100;
constexpr size_t kMinCapacity = 1024;

}  // namespace

ApproxIndex::ApproxIndex(Options options) : options_(std::move(options)) {}

ApproxIndex::~ApproxIndex() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under mu_ so a thread about to wait cannot miss it. The build checks it between batches
    // and Run before taking more changes, so the join waits for the work in hand and drops what is
    // still queued.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ApproxIndex::Start(const VectorIndex& exact) {
  std::lock_guard<std::mutex> l(mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this, &exact] { Run(exact); });
}

void ApproxIndex::Apply(const VectorIndex::Change& change) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Before Start the build will read the change from the exact index.
    if (!thread_.joinable() || stop_ || !usable_.load(std::memory_order_relaxed)) return;
    // An empty change must not clear current_, which would send searches to the exact index for
    // nothing.
    if (change.removed.empty() && change.added.empty()) return;
    try {
      pending_.push_back(change);
    } catch (const std::exception&) {
      // No room to keep the change: the graph can no longer follow the table.
      usable_.store(false, std::memory_order_release);
      current_.store(false, std::memory_order_release);
      log::Error("approx index: a change could not be queued, the exact index answers from now on");
      cv_.notify_all();
      return;
    }
    // Cleared in the same locked step as the push, so Run, which sets it under mu_ only when the
    // queue is empty, cannot mark the graph current over this change.
    current_.store(false, std::memory_order_release);
  }
  cv_.notify_all();
}

// Nothing sets usable_ back to true, so Apply drops later changes and Run just waits for the stop.
// Locks mu_ itself, which is not recursive: call it with mu_ released.
void ApproxIndex::Fail(const char* what) {
  {
    std::lock_guard<std::mutex> l(mu_);
    usable_.store(false, std::memory_order_release);
    current_.store(false, std::memory_order_release);
    pending_.clear();
  }
  log::Error("approx index: the exact index answers from now on", {log::Err(what)});
  cv_.notify_all();
}

void ApproxIndex::Run(const VectorIndex& exact) {
  BuildFrom(exact);
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    // The one place where current_ becomes true. Changes queued during the build leave pending_
    // non-empty here, so they are applied first and the flag is set on a later round.
    if (pending_.empty() && usable_.load(std::memory_order_relaxed) && built_.load(std::memory_order_relaxed)) {
      current_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    cv_.wait(l, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    std::deque<VectorIndex::Change> changes;
    changes.swap(pending_);
    // Set in the same locked step as the swap, so WaitCurrent cannot take the emptied queue for
    // finished work.
    applying_ = true;
    l.unlock();
    const char* failed = nullptr;
    std::string why;
    {
      std::unique_lock<std::shared_mutex> g(graph_mu_);
      try {
        for (const VectorIndex::Change& c : changes) ApplyNow(c);
      } catch (const std::exception& e) {
        why = e.what();
        failed = why.c_str();
      }
      if (failed != nullptr) {
        // Searches check current_ (false since the change came) under the lock before the graph.
        graph_.reset();
        places_ = {};
        live_.store(0, std::memory_order_release);
      }
    }
    changes.clear();
    if (failed != nullptr) Fail(failed);
    l.lock();
    applying_ = false;
  }
}

void ApproxIndex::BuildFrom(const VectorIndex& exact) {
  const auto started = std::chrono::steady_clock::now();
  std::string why;
  try {
    const size_t n = exact.size();
    {
      std::unique_lock<std::shared_mutex> g(graph_mu_);
      space_ = std::make_unique<hnswlib::L2Space>(kDims);
      // Room for an eighth more rows than there are now: 8000 rows give 9000, while 100 would give
      // 112 and so get 1024. Reserve grows it when that runs out.
      graph_ = std::make_unique<Graph>(space_.get(), std::max(n + n / 8, kMinCapacity),
                                       static_cast<size_t>(options_.m), static_cast<size_t>(options_.ef_construction),
                                       kSeed);
      graph_->setEf(static_cast<size_t>(std::max(options_.ef, 1)));
      // One entry per possible node, so the build threads can each write their own entry without
      // the vector moving under them.
      places_.resize(graph_->max_elements_);
    }
    // From the last slot down: rows only ever move to lower slots, so none is missed; a row moved
    // into a lower slot may come twice (the second time updates it in place). Changes committed
    // meanwhile wait in the queue and are applied after.
    std::vector<IndexedSection> rows;
    std::vector<float> vectors;
    // Starts above any slot; each copy hands back the bound for the next one, and 0 ends the loop.
    size_t end = std::numeric_limits<size_t>::max();
    size_t done = 0;
    while (end > 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
      }
      rows.clear();
      vectors.clear();
      end = exact.CopyRowsBelow(end, std::max<size_t>(options_.batch_rows, 1), &rows, &vectors);
      if (rows.empty()) break;
      {
        // No search uses the graph before it is built; the lock is for MemoryBytes.
        std::unique_lock<std::shared_mutex> g(graph_mu_);
        Reserve(rows.size());
        AddRows(rows, vectors.data(), std::max(options_.build_threads, 1));
        live_.store(graph_->cur_element_count - graph_->num_deleted_, std::memory_order_release);
      }
      done += rows.size();
      if (options_.after_batch) options_.after_batch(done);
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    {
      std::unique_lock<std::shared_mutex> g(graph_mu_);
      graph_.reset();
      places_ = {};
      live_.store(0, std::memory_order_release);
    }
    Fail(why.c_str());
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  build_ms_.store(std::max<int64_t>(ms.count(), 1), std::memory_order_release);
  built_.store(true, std::memory_order_release);
  log::Info("approx index built", {log::Int("sections", static_cast<int64_t>(size())), log::Int("ms", ms.count())});
}

// Counts each coming row as a new node, though a known label reuses its own, so the room suffices
// either way. Growing by at least a quarter spares single additions a resize each: full at 1024,
// one more row gives max(1025, 1280) = 1280. places_ grows along because node ids index it.
void ApproxIndex::Reserve(size_t more) {
  const size_t need = graph_->cur_element_count + more;
  if (need <= graph_->max_elements_) return;
  const size_t grown = std::max(need, graph_->max_elements_ + graph_->max_elements_ / 4);
  graph_->resizeIndex(grown);
  places_.resize(grown);
}

void ApproxIndex::AddRows(const std::vector<IndexedSection>& rows, const float* vectors, int threads) {
  auto add = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // A label already in the graph keeps its node: hnswlib lifts a deleted mark and replaces the
      // vector. Level -1 leaves the level of a new node to hnswlib's random draw.
      const hnswlib::tableint id = graph_->addPoint(vectors + i * kDims, static_cast<hnswlib::labeltype>(rows[i].rowid), -1);
      places_[id] = rows[i];
    }
  };
  const size_t n = rows.size();
  if (threads <= 1 || n < 64) {
    add(0, n);
    return;
  }
  // Helpers take interleaved stretches; an exception of one is handed on after all joined.
  std::vector<std::thread> team;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
  // Rounded up so the stretches cover all rows: 100 rows on 3 threads give 34, 34 and 32. Late
  // stretches can be empty: 65 rows on 16 threads give 5 each, and from thread 13 on both bounds
  // clamp to 65.
  const size_t per = (n + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);
  for (int t = 1; t < threads; ++t) {
    team.emplace_back([&, t] {
      try {
        add(std::min(n, per * static_cast<size_t>(t)), std::min(n, per * static_cast<size_t>(t + 1)));
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for the
        // calling thread.
        errors[static_cast<size_t>(t)] = std::current_exception();
      }
    });
  }
  try {
    add(0, std::min(n, per));
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& t : team) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Copes with a change that is partly in the graph already, as one queued during the build may be:
// unknown and already marked labels are skipped, since markDelete throws on both, and a known
// added row is updated. Removals go first, so a rowid in both lists ends up live.
void ApproxIndex::ApplyNow(const VectorIndex::Change& change) {
  for (const int64_t rowid : change.removed) {
    const auto it = graph_->label_lookup_.find(static_cast<hnswlib::labeltype>(rowid));
    if (it != graph_->label_lookup_.end() && !graph_->isMarkedDeleted(it->second)) graph_->markDelete(it->first);
  }
  if (!change.added.empty()) {
    Reserve(change.added.size());
    AddRows(change.added, change.vectors.data(), 1);
  }
  live_.store(graph_->cur_element_count - graph_->num_deleted_, std::memory_order_release);
}

bool ApproxIndex::Nearest(const float* query, int k, std::vector<NearestSection>* out) const {
  out->clear();
  if (!current_.load(std::memory_order_acquire)) return false;
  // current_ is read again under the lock because, since the first look, a change may have come or
  // a failed update may have dropped the graph.
  std::shared_lock<std::shared_mutex> g(graph_mu_, std::try_to_lock);
  // An update holds the graph: the exact index answers rather than wait.
  if (!g.owns_lock() || !current_.load(std::memory_order_acquire) || graph_ == nullptr) return false;
  if (live_.load(std::memory_order_acquire) < std::max<size_t>(options_.min_sections, 1)) return false;
  if (k <= 0) return true;
  struct Hit {
    float distance;
    IndexedSection place;
  };
  std::vector<Hit> hits;
  try {
    // Asks for more than k so the ranking below has spares: k 10 with ef 64 ranks up to 64 and
    // keeps 10, k 100 ranks up to 100. Fewer than k may be found, and the answer is still true.
    auto found = graph_->searchKnn(query, static_cast<size_t>(std::max(k, options_.ef)));
    hits.reserve(found.size());
    for (; !found.empty(); found.pop()) {
      const auto it = graph_->label_lookup_.find(found.top().second);
      if (it == graph_->label_lookup_.end()) continue;
      const float* v = reinterpret_cast<const float*>(graph_->getDataByInternalId(it->second));
      hits.push_back({VectorIndex::Distance(v, query), places_[it->second]});
    }
  } catch (const std::exception&) {
    return false;
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.distance != b.distance ? a.distance < b.distance : VectorIndex::PlaceBefore(a.place, b.place);
  });
  if (hits.size() > static_cast<size_t>(k)) hits.resize(static_cast<size_t>(k));
  out->reserve(hits.size());
  for (const Hit& h : hits) {
    out->push_back({h.place.rowid, h.place.hid, h.place.serialnumber, static_cast<double>(h.distance)});
  }
  return true;
}

// Run wakes this at the top of each round, Fail and the destructor when they give up. Before Start
// nothing makes current_ true, so the wait would not end.
bool ApproxIndex::WaitCurrent() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] {
    return stop_ || !usable_.load(std::memory_order_relaxed) ||
           (current_.load(std::memory_order_relaxed) && pending_.empty() && !applying_);
  });
  return usable_.load(std::memory_order_relaxed) && !stop_;
}

// Waits for a running update, unlike Nearest. The per-node arrays count at full capacity because
// hnswlib allocates them whole; only the links above the base layer are allocated node by node,
// one block per level.
size_t ApproxIndex::MemoryBytes() const {
  std::shared_lock<std::shared_mutex> g(graph_mu_);
  if (graph_ == nullptr) return 0;
  const Graph& h = *graph_;
  size_t bytes = h.max_elements_ * (h.size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex));
  for (size_t i = 0; i < h.cur_element_count; ++i) {
    if (h.element_levels_[i] > 0) bytes += h.size_links_per_element_ * static_cast<size_t>(h.element_levels_[i]);
  }
  // The lookup: a node (key, value, next) per label and a bucket pointer each.
  bytes += h.label_lookup_.size() * (sizeof(hnswlib::labeltype) + sizeof(hnswlib::tableint) + 2 * sizeof(void*));
  bytes += h.label_lookup_.bucket_count() * sizeof(void*);
  bytes += places_.capacity() * sizeof(IndexedSection);
  return bytes;
}

}  // namespace tw::knowledge
