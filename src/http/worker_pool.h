// The worker threads of the HTTP server: one job is one open connection, run to its end.
//
// The pool starts with kMinWorkers threads and grows on demand up to a maximum; jobs beyond
// that wait in order for a free worker. Shutdown lets the workers finish every queued job, then
// joins them. Internal to the http module.
//
// Thread safety: Submit may run on any thread; Shutdown once, on one thread, after the last
// Submit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tw::http {

class WorkerPool {
 public:
  // REQUIRES: max_threads >= 1 (0 is taken as 1).
  explicit WorkerPool(size_t max_threads);
  // Shuts down when that was not done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Runs what is queued, then joins the workers.
  void Shutdown();

 private:
  void SpawnLocked();
  void Work();

  const size_t max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace tw::http
