/*
 * Holds byte strings in a mutex-guarded map, each stamped with the time it was stored, while a
 * background thread wakes at intervals to drop the old ones. Reads ignore age, so expiry happens
 * only in a sweep. The map and the stop flag have separate mutexes, and the thread releases the
 * flag's before it sweeps, so the two are not held together.
 */
#include "store/cache.h"

#include <memory>

#include "core/log.h"

namespace tw::store {

ByteCache::ByteCache(std::chrono::seconds lifetime, CacheClock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

ByteCache::~ByteCache() { StopSweeper(); }

void ByteCache::Set(std::string_view key, std::string_view value) {
  auto now = clock_();
  Entry entry{std::string(value), now};
  std::lock_guard<std::mutex> lock(mu_);
  entries_.insert_or_assign(std::string(key), std::move(entry));
}

bool ByteCache::Get(std::string_view key, std::string* value) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return false;
  *value = it->second.value;
  return true;
}

void ByteCache::Erase(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(std::string(key));
}

void ByteCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

void ByteCache::Sweep() {
  // Read before locking, so an entry stored in between can be newer than now; its age is then zero
  // or negative and it stays.
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The cast drops fractions: with a lifetime of 60 s, an entry aged 60.9 s counts as 60 and
    // stays, and goes from 61 s on.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
    if (age > lifetime_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ByteCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void ByteCache::StartSweeper(std::chrono::milliseconds interval) {
  // Assigning to a std::thread that is still joinable would terminate the process, so a running
  // sweeper is joined first.
  StopSweeper();
  {
    std::lock_guard<std::mutex> lock(sweeper_mu_);
    stop_ = false;
  }
  sweeper_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> lock(sweeper_mu_);
    // False means the interval passed and a sweep is due; true means stop. The flag is tested
    // before each sleep, so a stop requested during a sweep is noticed at once.
    while (!stop_cv_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      Sweep();
      lock.lock();
    }
  });
}

void ByteCache::StopSweeper() {
  {
    std::lock_guard<std::mutex> lock(sweeper_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Status NewPersonCache(std::chrono::seconds lifetime, std::unique_ptr<ByteCache>* out, CacheClock clock) {
  if (lifetime.count() <= 0) return Status::Error("cache lifetime must be positive");
  auto cache = std::make_unique<ByteCache>(lifetime, std::move(clock));
  cache->StartSweeper();
  *out = std::move(cache);
  log::Info("localCache init success...");
  return Status::OK();
}

namespace cache {

std::string Key(DocType kind, int32_t id) { return std::string(kind) + ":" + std::to_string(id); }

}  // namespace cache

}  // namespace tw::store
