// The person cache: bytes under text keys, each entry forgotten a fixed time after it was
// stored. Keys are built from a document kind and a numeric identifier ("person:10000").
//
// Thread safety: ByteCache locks itself; Set, Get and Sweep may run on any threads at once and
// every reader sees a whole value (the old or the new one). The sweep thread runs from
// StartSweeper until StopSweeper or destruction. Start-up makes the server's one cache
// (NewPersonCache) and hands it to the code that reads and fills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Removes the entry under `key` (another server changed what it holds) / every entry.
  void Erase(std::string_view key);
  void Clear();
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

// Start-up step: makes the person cache with the entry lifetime into *out and starts its sweep;
// logs "localCache init success...". Fails for a lifetime that is not positive.
Status NewPersonCache(std::chrono::seconds lifetime, std::unique_ptr<ByteCache>* out,
                      CacheClock clock = std::chrono::steady_clock::now);

// Keys built from a document kind and an identifier.
namespace cache {
using DocType = std::string_view;
inline constexpr DocType kPerson = "person";

// "<kind>:<id>", e.g. person:10000 or person:-5.
std::string Key(DocType kind, int32_t id);
}  // namespace cache

}  // namespace tw::store
