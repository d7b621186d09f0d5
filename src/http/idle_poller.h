// The idle poller of the HTTP server: one thread that watches the connections with no request
// in progress (new ones before their first bytes, kept-alive ones between requests), so that
// they hold no worker thread. A parked connection is handed back when its next bytes arrive
// (or its peer hangs up), and given up when its idle time ends or the server stops.
//
// Internal to the http module. Thread safety: locks itself; Park may run on any thread. The
// resume functions run on the poller's thread, one at a time, with no lock of the poller held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tw::http {

class IdlePoller {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once per Park: ready true when bytes (or the peer's hang-up) arrived, false when the
  // idle time ran out or the poller is stopping. It owns the connection from then on.
  using Resume = std::function<void(bool ready)>;

  // stopping: the server's flag; once it is set, parked connections are given up at once (within
  // slice) and Park refuses new ones. REQUIRES: *stopping outlives the poller.
  IdlePoller(const std::atomic<bool>* stopping, std::chrono::milliseconds slice);
  // Stops when that was not done.
  ~IdlePoller();
  IdlePoller(const IdlePoller&) = delete;
  IdlePoller& operator=(const IdlePoller&) = delete;

  // Watches fd until deadline. False (and resume is not kept) when the poller is stopping or
  // the system refuses the watch; the caller then still owns the connection.
  // REQUIRES: fd is not parked already.
  bool Park(int fd, Clock::time_point deadline, Resume resume);
  // Gives up every parked connection (resume(false)), refuses later Parks and joins the thread.
  void Stop();
  // Connections parked now.
  size_t parked() const;

 private:
  struct Entry {
    Resume resume;
    std::multimap<Clock::time_point, int>::iterator by_deadline;
  };
  void Run();

  const std::atomic<bool>* const stopping_;
  const std::chrono::milliseconds slice_;
  const int epoll_fd_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards what follows: Park on any thread against the poller's thread
  std::unordered_map<int, Entry> parked_;
  std::multimap<Clock::time_point, int> deadlines_;
  bool stop_ = false;
};

}  // namespace tw::http
