/*
 * One thread waits in epoll for the parked connections. Two tables under mu_ describe them:
 * parked_ finds the resume function of an fd, deadlines_ orders the fds by time. Park fills epoll
 * and both tables in one step; Run alone empties them, collecting the resume functions under the
 * lock and calling them after it. Nothing wakes the wait early for a stop or a new Park, so both
 * are noticed within one slice.
 */
#include "http/idle_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace tw::http {
namespace {

constexpr int kEventsPerWait = 256;

}  // namespace

IdlePoller::IdlePoller(const std::atomic<bool>* stopping, std::chrono::milliseconds slice)
    : stopping_(stopping), slice_(slice), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  // Started in the body, not the initializer list: thread_ is declared before mu_ and the tables,
  // which Run uses at once.
  thread_ = std::thread([this] { Run(); });
}

IdlePoller::~IdlePoller() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool IdlePoller::Park(int fd, Clock::time_point deadline, Resume resume) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_ || *stopping_ || epoll_fd_ < 0) return false;
  // Registered under the lock: the poller's thread cannot see an event of fd before its entry.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  auto at = deadlines_.emplace(deadline, fd);
  parked_.emplace(fd, Entry{std::move(resume), at});
  return true;
}

void IdlePoller::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  // Joined with mu_ released, since Run takes the lock in its last round. Must not run on the
  // poller's own thread, so no resume function may call Stop.
  if (thread_.joinable()) thread_.join();
}

size_t IdlePoller::parked() const {
  std::lock_guard<std::mutex> lk(mu_);
  return parked_.size();
}

void IdlePoller::Run() {
  std::vector<epoll_event> events(kEventsPerWait);
  std::vector<std::pair<Resume, bool>> due;
  for (;;) {
    int wait_ms = static_cast<int>(slice_.count());
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!deadlines_.empty()) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning at 0. The clamp turns an
        // overdue -3 ms into 0, as a negative time-out would block without end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
      }
    }
    const int n = epoll_fd_ >= 0 ? ::epoll_wait(epoll_fd_, events.data(), kEventsPerWait, wait_ms) : 0;
    bool finished = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Only this thread removes entries, so every event found belongs to the entry of its fd.
      auto take = [&](int fd, bool ready) {
        auto it = parked_.find(fd);
        if (it == parked_.end()) return;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        deadlines_.erase(it->second.by_deadline);
        due.emplace_back(std::move(it->second.resume), ready);
        parked_.erase(it);
      };
      // Events go before deadlines: bytes that came just as the time ran out still resume with
      // true.
      for (int i = 0; i < n; ++i) take(events[static_cast<size_t>(i)].data.fd, true);
      const bool give_up_all = stop_ || *stopping_;
      const auto now = Clock::now();
      while (!deadlines_.empty() && (give_up_all || deadlines_.begin()->first <= now)) {
        take(deadlines_.begin()->second, false);
      }
      finished = stop_;
    }
    // Called without mu_, so a resume function may Park again.
    for (auto& [resume, ready] : due) resume(ready);
    due.clear();
    if (finished) return;
  }
}

}  // namespace tw::http
