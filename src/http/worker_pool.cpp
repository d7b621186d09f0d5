#include "http/worker_pool.h"

#include <algorithm>
#include <utility>

namespace tw::http {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit, std::function<void()> on_shrunk)
    : max_(std::max<size_t>(1, max_threads)),
      min_(std::min(kMinWorkers, max_)),
      idle_exit_(idle_exit),
      on_shrunk_(std::move(on_shrunk)) {
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < min_; ++i) SpawnLocked();
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    // A new thread only when every idle one already has a job waiting for it.
    if (jobs_.size() > idle_ && threads_.size() < max_) SpawnLocked();
  }
  cv_.notify_one();
}

void WorkerPool::Shutdown() {
  Threads threads;
  std::thread exited;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    threads.swap(threads_);
    exited.swap(exited_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  if (exited.joinable()) exited.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_.size();
}

void WorkerPool::SpawnLocked() {
  // The thread learns its own place in the list, to take itself out when it ends for idleness;
  // it reads it only under mu_, which is held until the assignment is done.
  threads_.emplace_back();
  const Threads::iterator self = std::prev(threads_.end());
  *self = std::thread([this, self] { Work(self); });
}

void WorkerPool::Work(Threads::iterator self) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++idle_;
      const bool woken = cv_.wait_for(lk, idle_exit_, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (!woken && !shutdown_ && threads_.size() > min_) {
        // Idle for the whole idle exit time: leave, handing the thread object to the next
        // leaver (or to Shutdown) to join.
        std::thread previous = std::move(exited_);
        exited_ = std::move(*self);
        threads_.erase(self);
        const bool back_to_min = threads_.size() == min_;
        lk.unlock();
        if (previous.joinable()) previous.join();
        if (back_to_min && on_shrunk_) on_shrunk_();
        return;
      }
      if (jobs_.empty()) {
        if (shutdown_) return;  // shutting down, nothing left
        continue;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tw::http
