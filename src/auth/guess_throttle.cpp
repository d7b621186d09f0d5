/*
 * Slows down repeated failed attempts, counted by account and by address. Enter refuses while
 * either key is inside its delay window, then lets one attempt per account go ahead while others
 * wait in line; the Turn it returns holds that place until released. The caller reports the
 * outcome through Failed or Succeeded, and should do so before releasing the Turn, because the
 * next waiter checks the windows again as soon as it gets its place. One mutex guards the maps,
 * the lines and the waiting count; calls to the shared counts are made outside it.
 */
#include "auth/guess_throttle.h"

#include <algorithm>
#include <utility>

namespace tw::auth {

// The source loses its owner, so only one of the two objects gives the place back.
GuessThrottle::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      account_(std::move(other.account_)),
      admitted_(other.admitted_) {}

GuessThrottle::Turn& GuessThrottle::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    account_ = std::move(other.account_);
    admitted_ = other.admitted_;
  }
  return *this;
}

void GuessThrottle::Turn::Release() {
  // The owner is cleared before the call, so a second Release does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->ReleaseTurn(account_);
}

GuessThrottle::GuessThrottle() : GuessThrottle(Limits()) {}

GuessThrottle::GuessThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

GuessThrottle::GuessThrottle(SharedGuessCounts* shared) : GuessThrottle(shared, Limits()) {}

GuessThrottle::GuessThrottle(SharedGuessCounts* shared, Limits limits)
    : limits_(limits), now_(Clock::now), shared_(shared) {}

std::chrono::milliseconds GuessThrottle::DelayAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::milliseconds(0);
  // The first delay comes at kFreeFailures and doubles with each further failure. Stopping at 8
  // doublings keeps the shift small, however high the count; kMaxDelay caps the result.
  const int doublings = std::min(failures - kFreeFailures, 8);
  return std::min(kFirstDelay * (1 << doublings), kMaxDelay);
}

bool GuessThrottle::InWindowLocked(Map& map, std::string_view key, Clock::time_point now) {
  if (key.empty()) return false;
  auto it = map.find(std::string(key));
  if (it == map.end()) return false;
  const Entry& e = it->second;
  if (now - e.last_failure > kForgetAfter) {
    map.erase(it);
    return false;
  }
  const std::chrono::milliseconds delay = DelayAfter(e.failures);
  // The window runs from the later of the last failure and the last admission, so an admitted
  // attempt holds back the next one even before its outcome is known.
  return delay.count() > 0 && now < std::max(e.last_failure, e.last_admitted) + delay;
}

void GuessThrottle::MarkAdmittedLocked(Map& map, std::string_view key, Clock::time_point now) {
  if (key.empty()) return;
  auto it = map.find(std::string(key));
  // Only keys already past the free failures are stamped; no entry is created, so admissions do
  // not grow the map.
  if (it != map.end() && it->second.failures >= kFreeFailures) it->second.last_admitted = now;
}

void GuessThrottle::FailLocked(Map& map, std::string_view key, Clock::time_point now) {
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    // A new key enters a full map only if dropping the forgotten entries makes room, so the map
    // stays within kMaxKeys.
    if (map.size() >= kMaxKeys) {
      std::erase_if(map, [&](const auto& kv) { return now - kv.second.last_failure > kForgetAfter; });
      if (map.size() >= kMaxKeys) return;
    }
    it = map.emplace(std::string(key), Entry{}).first;
  } else if (now - it->second.last_failure > kForgetAfter) {
    // The old failures are forgotten, so this one counts as the first.
    it->second = Entry{};
  }
  ++it->second.failures;
  it->second.last_failure = now;
}

GuessThrottle::Turn GuessThrottle::Enter(std::string_view account, std::string_view address) {
  Turn turn;
  std::unique_lock lock(mu_);
  auto throttled = [&] {
    const Clock::time_point now = now_();
    return InWindowLocked(accounts_, account, now) || InWindowLocked(addresses_, address, now);
  };
  if (throttled()) return turn;

  if (!account.empty()) {
    Line& line = lines_[std::string(account)];  // a node: stays put while other lines come and go
    if (line.busy || !line.waiting.empty()) {
      if (int(line.waiting.size()) >= limits_.queue_per_account || waiting_ >= limits_.max_waiting) {
        return turn;  // the line is busy, so it is not left empty
      }
      const uint64_t ticket = next_ticket_++;
      // Tickets keep the line in order of arrival: only the front one may go next.
      line.waiting.push_back(ticket);
      ++waiting_;
      // The wait gives up the mutex, so the holder can report its outcome and release its place
      // meanwhile.
      const bool got = turn_freed_.wait_for(lock, limits_.max_turn_wait, [&] {
        return !line.busy && line.waiting.front() == ticket;
      });
      --waiting_;
      // Searched for rather than popped, since a waiter that ran out of time may stand anywhere in
      // the line.
      line.waiting.erase(std::find(line.waiting.begin(), line.waiting.end(), ticket));
      // Refused after all: out of time, or the attempt before this one failed and opened a
      // window meanwhile. Leaving may put another waiter at the front of a free line.
      if (!got || throttled()) {
        if (!line.busy && line.waiting.empty()) lines_.erase(std::string(account));
        turn_freed_.notify_all();
        return turn;
      }
    }
    // From here on `turn` owns the place, so every later return hands it on or gives it back.
    line.busy = true;
    turn.owner_ = this;
    turn.account_ = std::string(account);
  }
  const Clock::time_point now = now_();
  if (shared_ != nullptr) {
    // The other servers' failures, asked without the lock (a database round trip); the account's
    // turn is held meanwhile, and given back by `turn` when the shared counts refuse.
    lock.unlock();
    if (!shared_->Admit(account, address)) return turn;
    lock.lock();
  }
  // Stamped only once nothing can refuse any more, so a refused attempt does not lengthen a
  // window.
  MarkAdmittedLocked(accounts_, account, now);
  MarkAdmittedLocked(addresses_, address, now);
  turn.admitted_ = true;
  return turn;
}

void GuessThrottle::ReleaseTurn(const std::string& account) {
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(account);
    if (it == lines_.end()) return;
    it->second.busy = false;
    if (it->second.waiting.empty()) lines_.erase(it);
  }
  // All accounts share one condition variable, so everyone is woken; waking a single thread might
  // pick a waiter of another line and leave the right one asleep.
  turn_freed_.notify_all();
}

void GuessThrottle::Failed(std::string_view account, std::string_view address) {
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(mu_);
    if (!account.empty()) FailLocked(accounts_, account, now);
    if (!address.empty()) FailLocked(addresses_, address, now);
  }
  if (shared_ != nullptr) shared_->Failed(account, address);
}

int GuessThrottle::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Clears the account's failures only; those of the address stay, so one successful login does not
// wipe the record of its address.
void GuessThrottle::Succeeded(std::string_view account) {
  {
    std::lock_guard lock(mu_);
    accounts_.erase(std::string(account));
  }
  if (shared_ != nullptr) shared_->Succeeded(account);
}

}  // namespace tw::auth
