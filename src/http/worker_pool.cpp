#include "http/worker_pool.h"

#include <algorithm>

#include "http/limits.h"

namespace tw::http {

WorkerPool::WorkerPool(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < std::min(kMinWorkers, max_); ++i) SpawnLocked();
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
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::SpawnLocked() {
  threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shutting down, nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tw::http
