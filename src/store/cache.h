// The person cache: bytes under text keys, each entry forgotten a fixed time after it was
// stored. Two layers: ByteCache/localcache (keyed by text) and cache (keyed by a document kind
// and a numeric identifier, "person:10000").
//
// Thread safety: ByteCache locks itself; Set, Get and Sweep may run on any threads at once and
// every reader sees a whole value (the old or the new one). The sweep thread runs from
// StartSweeper until StopSweeper or destruction. The process-wide functions may be called from
// any thread between Init and Close; Init and Close run on the start-up thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/status.h"
#include "store/options.h"

namespace tw::store {

// A monotonic clock reading; replaceable so that tests control time.
using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

class ByteCache {
 public:
  explicit ByteCache(std::chrono::seconds lifetime, CacheClock clock = std::chrono::steady_clock::now);
  ~ByteCache();
  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  // Stores a copy of `value` under `key`, replacing any entry and starting its lifetime anew.
  void Set(std::string_view key, std::string_view value);
  // Copies the entry into *value and returns true when present. Reading does not extend the
  // lifetime; an entry past its lifetime stays readable until the next sweep.
  bool Get(std::string_view key, std::string* value) const;
  // Removes the entries whose age in whole seconds exceeds the lifetime.
  void Sweep();
  size_t size() const;

  // Runs Sweep every `interval` on a background thread until StopSweeper.
  void StartSweeper(std::chrono::milliseconds interval = kCacheSweepInterval);
  void StopSweeper();

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point stored;
  };
  const std::chrono::seconds lifetime_;
  const CacheClock clock_;

  mutable std::mutex mu_;  // guards entries_: readers must never see a half-replaced value
  std::unordered_map<std::string, Entry> entries_;

  std::mutex sweeper_mu_;  // guards stop_; the sweeper waits on stop_cv_ between sweeps
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

// The byte cache keyed by text, process-wide.
namespace localcache {
// Creates the process-wide cache with the entry lifetime and starts its sweep; logs
// "localCache init success...". Replaces an earlier cache.
Status Init(std::chrono::seconds lifetime, CacheClock clock = std::chrono::steady_clock::now);
// Stores bytes under a key. Fails (and logs "<key> Set LocalCache.setOther falied: ") when the
// cache is not initialised.
Status Set(std::string_view key, std::string_view value);
// *found tells whether the key holds bytes (copied into *value). An absent key is found=false
// with no error and no log; a failure (cache not initialised) logs
// "<key> Get LocalCache.get falied: " and returns the error with found=false.
Status Get(std::string_view key, bool* found, std::string* value);
// Stops the sweep and drops the cache.
void Close();
}  // namespace localcache

// Keys built from a document kind and an identifier.
namespace cache {
using DocType = std::string_view;
inline constexpr DocType kPerson = "person";

// "<kind>:<id>", e.g. person:10000 or person:-5.
std::string Key(DocType kind, int32_t id);

// Init of the process-wide cache (start-up passes kPersonCacheLifetime).
Status Init(std::chrono::seconds lifetime);
Status Set(DocType kind, int32_t id, std::string_view value);
Status Get(DocType kind, int32_t id, bool* found, std::string* value);
// Stops the background sweep; start-up calls it on the way out.
void Close();
}  // namespace cache

}  // namespace tw::store
