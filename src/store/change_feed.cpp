// Announcing changes with NOTIFY and applying the other servers' notices (change_feed.h).
#include "store/change_feed.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::store {
namespace {

std::string ConnError(const PGconn* c) {
  // libpq returns a null connection only when it cannot allocate one. Its messages end in a
  // newline, which is trimmed to keep the log entry on one line.
  std::string m = c != nullptr ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

std::string NoticePayload(std::string_view origin, std::string_view what) {
  std::string p;
  p.reserve(origin.size() + 1 + what.size());
  p.append(origin).append(1, ' ').append(what);
  return p;
}

// Splits at the first space, so the origin cannot contain one but the rest can: "a1 x y" gives
// "a1" and "x y". An empty origin is refused, an empty rest is not. Both results are views into
// the payload.
bool ParseNotice(std::string_view payload, std::string_view* origin, std::string_view* what) {
  const size_t space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  *origin = payload.substr(0, space);
  *what = payload.substr(space + 1);
  return true;
}

Status ChangeFeed::Announce(const Conn& conn, std::string_view what) const {
  if (!enabled_ || conn.backend() != Backend::kPostgres) return Status::OK();
  // The function form is used because the NOTIFY statement takes no parameters. Inside a
  // transaction Postgres delivers the notice at commit and drops it on rollback, so listeners do
  // not hear of a change before they can read it.
  return conn.Exec("select pg_notify(?, ?)", kChangeChannel, NoticePayload(origin_, what));
}

ChangeListener::ChangeListener(std::string dsn, std::string origin, Handlers handlers, Options options)
    : dsn_(std::move(dsn)), origin_(std::move(origin)), handlers_(std::move(handlers)), options_(options) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ChangeListener::~ChangeListener() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

Status ChangeListener::Open() {
  Close();
  // TCP keepalives: a connection that died without a word (a cut network) is noticed within
  // about half a minute instead of never, since the listener only ever waits to read.
  const char* const keys[] = {"dbname", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                              nullptr};
  // A dead peer shows after 10 s idle plus 3 probes 5 s apart, about 25 s. These entries follow
  // dbname, so they override the same settings in the connection string.
  const char* const values[] = {dsn_.c_str(), "1", "10", "5", "3", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    Status st = Status::Error("change listener connect: " + ConnError(c));
    // A failed connection object still has to be released, and only after ConnError has read its
    // message.
    PQfinish(c);
    return st;
  }
  const std::string listen = "listen " + std::string(kChangeChannel);
  PGresult* r = PQexec(c, listen.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) {
    Status st = Status::Error("change listener listen: " + ConnError(c));
    PQfinish(c);
    return st;
  }
  // Set only once LISTEN has succeeded, so a non-null conn_ means a connection that is subscribed.
  conn_ = c;
  return Status::OK();
}

void ChangeListener::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

Status ChangeListener::Connect() { return Open(); }

// From here the thread uses conn_ without a lock, so Connect belongs before Start.
void ChangeListener::Start() {
  if (thread_.joinable()) return;
  stopping_.store(false, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
}

// The flag is set before the wake-up write so that the woken thread finds it true. The join comes
// before Close because the thread may still be using the connection.
void ChangeListener::Stop() {
  stopping_.store(true, std::memory_order_release);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  Close();
}

// Waits up to d, or less when Stop writes to wake_fd_; false tells the caller to quit.
bool ChangeListener::Pause(std::chrono::milliseconds d) {
  pollfd p{wake_fd_, POLLIN, 0};
  const int n = poll(&p, 1, static_cast<int>(d.count()));
  (void)n;
  return !stopping_.load(std::memory_order_acquire);
}

bool ChangeListener::Drain() {
  if (PQconsumeInput(conn_) == 0) return false;
  while (PGnotify* n = PQnotifies(conn_)) {
    std::string_view origin;
    std::string_view what;
    // Postgres also sends a notice back to the server that announced it; the origin check skips
    // those. The parsed views point into n, so it is freed only after apply returns.
    if (ParseNotice(n->extra, &origin, &what) && origin != origin_ && handlers_.apply) {
      // An exception leaving the thread would end the process. Caught here, it costs one notice
      // and the rest are still applied.
      try {
        handlers_.apply(what);
      } catch (const std::exception& e) {
        log::Error("change listener: applying a change failed:", {log::Str("change", std::string(what)), log::Err(e.what())});
      }
    }
    PQfreemem(n);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

void ChangeListener::Run() {
  std::chrono::milliseconds backoff = options_.first_backoff;
  bool lost = conn_ == nullptr;  // Connect failed or was not called: catch up once connected
  while (!stopping_.load(std::memory_order_acquire)) {
    if (conn_ == nullptr) {
      if (Status st = Open(); !st.ok()) {
        if (!Pause(backoff)) break;
        // With a first wait of 1 s and a cap of 5 s the waits run 1, 2, 4, 5, 5.
        backoff = std::min(backoff * 2, options_.max_backoff);
        continue;
      }
      backoff = options_.first_backoff;
      // Postgres keeps no notices for a listener that is away, so the gap is made good by
      // catch_up. It runs after LISTEN is in force: a change made meanwhile arrives as a notice
      // for the next Drain, perhaps applied twice but not missed.
      if (lost) {
        reconnects_.fetch_add(1, std::memory_order_acq_rel);
        log::Info("change listener: connected again, catching up");
        try {
          if (handlers_.catch_up) handlers_.catch_up();
        } catch (const std::exception& e) {
          log::Error("change listener: catching up failed:", {log::Err(e.what())});
        }
      }
      lost = false;
    }
    // Notices that arrived with an earlier result wait in libpq already.
    if (!Drain()) {
      // The error text lives in the connection, so it is logged before Close.
      log::Warn("change listener: connection lost:", {log::Err(ConnError(conn_))});
      Close();
      lost = true;
      continue;
    }
    // Waits without a timeout for server data or for Stop's write; the loop condition then decides
    // which it was.
    pollfd p[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      Close();
      lost = true;
    }
  }
}

}  // namespace tw::store
