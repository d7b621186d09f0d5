/*
 * Keeps the latest capacity_ notes in a queue with a count per key, so Knows needs one hash lookup
 * instead of a scan.
 */
#include "chat/source_ledger.h"

namespace tw::chat {

void SourceLedger::Note(int32_t hid, int32_t serial) {
  if (capacity_ == 0) return;
  const uint64_t key = Key(hid, serial);
  std::lock_guard<std::mutex> lock(mu_);
  if (order_.size() == capacity_) {
    const auto oldest = counts_.find(order_.front());
    // A section noted twice stays known until both its entries have left the queue.
    if (--oldest->second == 0) counts_.erase(oldest);
    order_.pop_front();
  }
  order_.push_back(key);
  ++counts_[key];
}

bool SourceLedger::Knows(int32_t hid, int32_t serial) const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_.contains(Key(hid, serial));
}

}  // namespace tw::chat
