#include "auth/guess_throttle.h"

#include <algorithm>

namespace tw::auth {

std::chrono::milliseconds GuessThrottle::DelayAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  const int doublings = std::min(failures - kFreeFailures, 8);
  return std::min(kFirstDelay * (1 << doublings), kMaxDelay);
}

std::chrono::milliseconds GuessThrottle::ReserveLocked(Map& map, std::string_view key, Clock::time_point now) {
  if (key.empty()) return std::chrono::milliseconds(0);
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::chrono::milliseconds(0);
  Entry& e = it->second;
  if (now - e.last_failure > kForgetAfter) {
    map.erase(it);
    return std::chrono::milliseconds(0);
  }
  const std::chrono::milliseconds delay = DelayAfter(e.failures);
  if (delay.count() == 0) return delay;
  // The first attempt after a failure waits `delay` from that failure; later ones queue behind
  // the slots already taken. The wait is bounded whatever the queue.
  const Clock::time_point start = std::max({now, e.last_failure + delay, e.next_slot});
  e.next_slot = start + delay;
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(start - now), kMaxDelay);
}

void GuessThrottle::FailLocked(Map& map, std::string_view key, Clock::time_point now) {
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    if (map.size() >= kMaxKeys) {
      std::erase_if(map, [&](const auto& kv) { return now - kv.second.last_failure > kForgetAfter; });
      if (map.size() >= kMaxKeys) return;
    }
    it = map.emplace(std::string(key), Entry{}).first;
  } else if (now - it->second.last_failure > kForgetAfter) {
    it->second = Entry{};
  }
  ++it->second.failures;
  it->second.last_failure = now;
}

std::chrono::milliseconds GuessThrottle::Admit(std::string_view account, std::string_view address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  std::chrono::milliseconds wait = ReserveLocked(accounts_, account, now);
  return std::max(wait, ReserveLocked(addresses_, address, now));
}

void GuessThrottle::Failed(std::string_view account, std::string_view address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (!account.empty()) FailLocked(accounts_, account, now);
  if (!address.empty()) FailLocked(addresses_, address, now);
}

void GuessThrottle::Succeeded(std::string_view account) {
  std::lock_guard lock(mu_);
  accounts_.erase(std::string(account));
}

}  // namespace tw::auth
