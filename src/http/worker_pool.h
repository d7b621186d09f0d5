// The worker threads of the HTTP server: one job is one turn of a connection (its requests
// while they keep coming), run to its end.
//
// The pool starts with kMinWorkers threads and grows on demand up to a maximum; jobs beyond
// that wait in order for a free worker. A worker above kMinWorkers that finds no job for the
// idle exit time ends, so the pool shrinks back after a crowd. Shutdown lets the workers finish
// every queued job, then joins them. Internal to the http module.
//
// Thread safety: Submit and threads may run on any thread; Shutdown once, on one thread, after
// the last Submit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "http/limits.h"

namespace tw::http {

class WorkerPool {
 public:
  // REQUIRES: max_threads >= 1 (0 is taken as 1).
  // on_shrunk, when set, runs (on the leaving worker, no lock held) each time the pool has shrunk
  // back to its minimum after a busy spell: the moment to give memory the spell used back.
  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit = kWorkerIdleExit,
                      std::function<void()> on_shrunk = nullptr);
  // Shuts down when that was not done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Runs what is queued, then joins the workers.
  void Shutdown();
  // Worker threads running now.
  size_t threads() const;

 private:
  using Threads = std::list<std::thread>;
  void SpawnLocked();
  void Work(Threads::iterator self);

  const size_t max_;
  const size_t min_;
  const std::chrono::milliseconds idle_exit_;
  const std::function<void()> on_shrunk_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  Threads threads_;
  // A worker that ended for idleness, joined by the next one that ends or by Shutdown (a thread
  // cannot join itself).
  std::thread exited_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace tw::http
