// Keeping several servers on one PostgreSQL database in step: what a server holds in memory (the
// vector index, the segmenter's users' words, the settings, person summaries) is announced by the
// server that changed it and applied by the others.
//
// ChangeFeed announces: a write queues a notice on its own transaction (NOTIFY), so PostgreSQL
// delivers it only when, and after, that transaction commits; a rolled back write announces
// nothing. Each notice names what changed ("kn:add:12", "udw", "ds", ...) and the server that
// changed it, so a server skips its own. On SQLite, or when the feed is off, Announce does nothing.
//
// ChangeListener applies: one thread per server on a dedicated libpq connection LISTENs on the
// channel, waits on its socket, and hands every notice of another server to `apply`, in commit
// order. A lost connection is opened again with back-off; once it listens again, `catch_up`
// re-reads every copy from the tables (notices sent while it was away are gone).
//
// Thread safety: ChangeFeed is immutable and may be used from any thread. ChangeListener's
// Connect, Start and Stop are called from one thread (start-up, shutdown); the handlers run on the
// listener's thread, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/status.h"

struct pg_conn;

namespace tw::store {

class Conn;

// The channel every server of one database announces on and listens to.
inline constexpr std::string_view kChangeChannel = "tidewell_changes";

class ChangeFeed {
 public:
  // A feed that announces nothing (SQLite).
  ChangeFeed() = default;
  // A feed that announces as `origin`, the tag that tells this server's notices from the others'
  // (its machine_id, which no other live server on the database holds). No white space.
  explicit ChangeFeed(std::string origin) : enabled_(true), origin_(std::move(origin)) {}

  bool enabled() const { return enabled_; }
  const std::string& origin() const { return origin_; }

  // Queues the notice `what` on the transaction open on `conn` (outside a transaction: the
  // statement's own, so at once). Does nothing when the feed is off or `conn` is SQLite's.
  Status Announce(const Conn& conn, std::string_view what) const;

 private:
  bool enabled_ = false;
  std::string origin_;
};

// Announce on a feed that may be absent (null: nothing).
inline Status Announce(const ChangeFeed* feed, const Conn& conn, std::string_view what) {
  return feed != nullptr ? feed->Announce(conn, what) : Status::OK();
}

// A notice's text: "<origin> <what>".
std::string NoticePayload(std::string_view origin, std::string_view what);
// Splits a notice's text; false when it has no origin.
bool ParseNotice(std::string_view payload, std::string_view* origin, std::string_view* what);

class ChangeListener {
 public:
  struct Handlers {
    // A notice of another server (its `what`).
    std::function<void(std::string_view what)> apply;
    // After a connection was lost and is back: re-read every copy from the tables.
    std::function<void()> catch_up;
  };
  struct Options {
    // Waits between attempts to connect again: the first, doubled after each failure up to max.
    std::chrono::milliseconds first_backoff{100};
    std::chrono::milliseconds max_backoff{5000};
  };

  ChangeListener(std::string dsn, std::string origin, Handlers handlers, Options options);
  ChangeListener(std::string dsn, std::string origin, Handlers handlers)
      : ChangeListener(std::move(dsn), std::move(origin), std::move(handlers), Options{}) {}
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Start-up step, before the copies are first read: connects and LISTENs, so that a change
  // committed while they are read is kept for the thread (applying it again is harmless).
  Status Connect();
  // Starts the thread (after Connect; it connects itself when Connect failed or was skipped).
  void Start();
  // Stops and joins the thread and closes the connection; idempotent.
  void Stop();

  // Times the connection was opened again after a loss (for tests and the log).
  uint64_t reconnects() const { return reconnects_.load(std::memory_order_acquire); }

 private:
  Status Open();  // connect and LISTEN into conn_
  void Close();
  void Run();
  // Waits up to `d` or until Stop; false when stopping.
  bool Pause(std::chrono::milliseconds d);
  // Reads what arrived and applies the notices; false when the connection is lost.
  bool Drain();

  const std::string dsn_;
  const std::string origin_;
  const Handlers handlers_;
  const Options options_;
  pg_conn* conn_ = nullptr;  // the listener thread's (start-up's before Start)
  int wake_fd_ = -1;         // an eventfd that Stop signals
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> reconnects_{0};
  std::thread thread_;
};

}  // namespace tw::store
