/*
 * Holds background threads on a condition variable while marks are up, within a time budget per
 * period. Begin and Mark::End change the count and refresh the pause flag under the lock;
 * StepAside reads the flag without it first, then waits and books the time spent.
 */
#include "core/foreground.h"

namespace tw {

void Foreground::Mark::End() {
  if (owner_ == nullptr) return;
  owner_->Down();
  owner_ = nullptr;
}

Foreground::Mark Foreground::Begin() {
  Up();
  return Mark(this);
}

void Foreground::Up() {
  std::lock_guard<std::mutex> lock(mu_);
  ++marks_;
  Refresh(Clock::now());
}

void Foreground::Down() {
  bool clear = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --marks_;
    clear = marks_ == 0;
    Refresh(Clock::now());
  }
  if (clear) clear_.notify_all();
}

// The end of the window is seen at the next change of the marks or the next pause point.
void Foreground::Refresh(Clock::time_point now) const {
  pause_.store(marks_ > 0 && now >= window_end_ ? 1 : 0, std::memory_order_relaxed);
}

void Foreground::StepAside() const {
  if (!ShouldPause()) return;
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point start = Clock::now();
  if (start - period_start_ >= 2 * cap_) {
    period_start_ = start;
    aside_ = Clock::duration::zero();
  }
  Refresh(start);
  if (pause_.load(std::memory_order_relaxed) == 0) return;
  // With cap_ at 50 ms and 30 ms already used, this wait lasts at most 20 ms; a timeout then keeps
  // the flag down until 100 ms after period_start_.
  const Clock::duration budget = cap_ - aside_;
  const bool cleared = budget > Clock::duration::zero() &&
                       clear_.wait_until(lock, start + budget, [this] { return marks_ == 0; });
  const Clock::time_point now = Clock::now();
  aside_ += now - start;
  if (!cleared) window_end_ = period_start_ + 2 * cap_;  // the budget is spent: the background's turn
  Refresh(now);
}

int Foreground::marks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return marks_;
}

}  // namespace tw
