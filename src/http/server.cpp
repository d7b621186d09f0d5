#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/log.h"
#include "http/conn_stream.h"
#include "http/framing.h"
#include "http/idle_poller.h"
#include "http/middleware.h"
#include "http/worker_pool.h"

// PlainServer and TlsServer below override a private virtual of httplib::Server
// (process_and_close_socket) and call a protected one (process_request) with their signatures in
// cpp-httplib 0.11.4, and rely on that version's accept loop handing each accepted socket to
// the task queue as one process_and_close_socket call. Another version must be checked against
// them before this pin moves.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "src/http/server.cpp is written against the internals of cpp-httplib 0.11.4 "
              "(Debian 12's libcpp-httplib-dev 0.11.4+ds); check its overrides before building "
              "with another version");

namespace tw::http {

struct Server::State {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::unique_ptr<httplib::Server> svr;
  int (*listen_socket)(const httplib::Server&) = nullptr;  // svr's listening socket, -1 before Bind
  // Made by the accept loop when serving starts; the poller is stopped, then the workers are
  // joined, before serving ends. The poller hands connections to the pool.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<IdlePoller> poller;

  std::mutex mu;  // guards the fields below and Connection::busy
  std::condition_variable cv;
  std::unordered_set<Connection*> conns;
  std::unordered_map<std::string, size_t> per_address;  // open connections by peer address
  bool serving = false;
  bool serve_done = false;
  bool shutdown_requested = false;
  bool listener_stopped = false;
  std::atomic<bool> stopping{false};

  enum class Admission { kAdmitted, kStopping, kOverCap };
  Admission Register(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    if (stopping) return Admission::kStopping;
    if (!options.cap_loopback && IsLoopbackAddress(c->peer)) {
      conns.insert(c);
      return Admission::kAdmitted;
    }
    size_t& open = per_address[c->peer];
    if (open >= options.max_connections_per_address) {
      if (open == 0) per_address.erase(c->peer);
      return Admission::kOverCap;
    }
    ++open;
    conns.insert(c);
    return Admission::kAdmitted;
  }
  void Unregister(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
    if (auto it = per_address.find(c->peer); it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  // Marks the connection busy unless the server is stopping.
  bool BeginRequest(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    if (stopping) return false;
    c->busy = true;
    return true;
  }
  void EndRequest(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    c->busy = false;
  }
};

namespace {

using ServerState = Server::State;

thread_local Connection* g_conn = nullptr;

// The task queue the accept loop hands each accepted socket to. It runs the hand-over at once
// on the accepting thread, where the connection is admitted (or refused without a worker) and
// an admitted one parked in the idle poller until its first bytes.
class AdmissionQueue : public httplib::TaskQueue {
 public:
  AdmissionQueue(WorkerPool* pool, IdlePoller* poller) : pool_(pool), poller_(poller) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  // Idle connections are closed at once; requests in progress run to their end.
  void shutdown() override {
    poller_->Stop();
    pool_->Shutdown();
  }

 private:
  WorkerPool* pool_;
  IdlePoller* poller_;
};

using ProcessFn = std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// An admitted connection, carried between the idle poller and the workers: a worker serves
// its requests while they keep coming, then parks it in the poller until its next bytes.
struct Session {
  Connection conn;
  SSL_CTX* ctx = nullptr;  // null for plain HTTP
  SSL* ssl = nullptr;      // made with the stream, when the first bytes arrive
  std::unique_ptr<ConnStream> strm;
  ProcessFn process;
  size_t left = kKeepAliveMaxRequests;  // requests this connection may still make
  bool last_ok = false;                 // the last request ended well: a TLS close is announced
};

// Ends a session: the connection leaves the count and its socket is closed.
void CloseSession(ServerState& st, Session& s) {
  st.Unregister(&s.conn);
  if (s.ssl != nullptr) {
    if (s.last_ok) {
      // The close alert is a few bytes into an idle socket; it must never block the poller.
      const int flags = ::fcntl(s.conn.sock, F_GETFL, 0);
      if (flags >= 0) ::fcntl(s.conn.sock, F_SETFL, flags | O_NONBLOCK);
      SSL_shutdown(s.ssl);
    }
    SSL_free(s.ssl);
    s.ssl = nullptr;
    ERR_clear_error();
  }
  CloseSocket(s.conn.sock);
}

void ServeTurn(ServerState& st, const std::shared_ptr<Session>& sp);

// Hands the session to the idle poller until its next bytes arrive; closes it when the server
// is stopping (the poller refuses it then) or its idle time runs out there.
void Park(ServerState& st, const std::shared_ptr<Session>& sp) {
  if (sp->strm) sp->strm->ReleaseBuffer();
  auto resume = [&st, sp](bool ready) {
    if (!ready) {
      CloseSession(st, *sp);
      return;
    }
    st.pool->Submit([&st, sp] { ServeTurn(st, sp); });
  };
  if (!st.poller->Park(sp->conn.sock, Clock::now() + st.options.keep_alive_idle, std::move(resume))) {
    CloseSession(st, *sp);
  }
}

// One turn of a connection on a worker, started when its bytes arrived: the TLS handshake of a
// new connection, then its requests while the next one is already there; then it is parked
// again or closed.
void ServeTurn(ServerState& st, const std::shared_ptr<Session>& sp) {
  Session& s = *sp;
  const int sock = s.conn.sock;
  g_conn = &s.conn;
  bool open = true;
  if (!s.strm) {
    if (s.ctx != nullptr) {
      s.ssl = SSL_new(s.ctx);
      open = s.ssl != nullptr && SSL_set_fd(s.ssl, sock) == 1 &&
             AcceptTls(s.ssl, sock, Clock::now() + st.options.head_deadline);
      ERR_clear_error();
    }
    if (open) {
      s.strm = std::make_unique<ConnStream>(sock, s.ssl, &s.conn,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout),
                                            st.options.body_min_time);
    }
  }
  while (open) {
    if (s.left == 0 || !st.BeginRequest(&s.conn)) {
      open = false;
      break;
    }
    s.strm->BeginRequest(Clock::now() + st.options.head_deadline);
    s.conn.BeginRequest();
    bool closed = false;
    s.last_ok = s.process(*s.strm, s.left == 1, closed);
    --s.left;
    st.EndRequest(&s.conn);
    if (!s.last_ok || closed || s.conn.close_after || s.left == 0) {
      open = false;
      break;
    }
    // A next request already here (pipelined, or sent at once) is served on this turn.
    if (!s.strm->HasBuffered() && PollSocket(sock, POLLIN, std::chrono::milliseconds(0)) <= 0) break;
  }
  g_conn = nullptr;
  if (!open || st.stopping) {
    CloseSession(st, s);
    return;
  }
  Park(st, sp);
}

// Runs on the accepting thread: admits sock and parks it until its first bytes, or refuses it
// at once.
bool AdmitConnection(ServerState& st, int sock, SSL_CTX* ctx, ProcessFn process) {
  auto session = std::make_shared<Session>();
  session->conn.sock = sock;
  session->conn.peer = PeerAddress(sock);
  session->ctx = ctx;
  session->process = std::move(process);
  const ServerState::Admission admission = st.Register(&session->conn);
  if (admission != ServerState::Admission::kAdmitted) {
    if (admission == ServerState::Admission::kOverCap && ctx == nullptr) {
      // A fresh socket's send buffer is empty: this short answer never blocks the accept loop.
      static constexpr std::string_view kText = "429 Too Many Requests: too many connections from this address\n";
      static const std::string kAnswer =
          "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: " + std::to_string(kText.size()) + "\r\n\r\n" + std::string(kText);
      (void)::send(sock, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    CloseSocket(sock);
    return false;
  }
  // Answers are small and written in pieces; without this each kept-alive request stalls on
  // the client's delayed acknowledgement (about 40 ms).
  int nodelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
  // It waits for its first bytes in the idle poller, without a worker.
  Park(st, session);
  return true;
}

// Before routing: answers are never compressed and byte ranges are applied by the file server
// alone, so the transport must not see Accept-Encoding or pre-parsed ranges.
void SetupRequest(httplib::Request& req) {
  req.ranges.clear();
  req.headers.erase("Accept-Encoding");
}

class PlainServer : public httplib::Server {
 public:
  explicit PlainServer(ServerState* st) : st_(st) {}
  static int ListenSocket(const httplib::Server& s) { return static_cast<const PlainServer&>(s).svr_sock_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    return AdmitConnection(*st_, sock, nullptr, [this](httplib::Stream& s, bool close, bool& closed) {
      return process_request(s, close, closed, SetupRequest);
    });
  }
  ServerState* st_;
};

class TlsServer : public httplib::SSLServer {
 public:
  TlsServer(ServerState* st, const TlsFiles& files)
      : httplib::SSLServer(files.certificate_file.c_str(), files.private_key_file.c_str()), st_(st) {
    if (SSL_CTX* ctx = ssl_context()) {
      // HTTP/1.1 only; no session tickets kept between restarts anyway.
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    }
  }
  static int ListenSocket(const httplib::Server& s) { return static_cast<const TlsServer&>(s).svr_sock_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    return AdmitConnection(*st_, sock, ssl_context(), [this](httplib::Stream& s, bool close, bool& closed) {
      return process_request(s, close, closed, SetupRequest);
    });
  }
  ServerState* st_;
};

std::string_view ErrorText(int status, bool body_late) {
  if (status == 408 && body_late) return "408 Request Timeout: the request body did not arrive in time";
  switch (status) {
    case 400: return "400 Bad Request: the request could not be read";
    case 408: return "408 Request Timeout: the request head did not arrive in time";
    case 413: return "413 Request Entity Too Large: the request body is larger than the server accepts";
    case 414: return "414 URI Too Long";
    case 431: return "431 Request Header Fields Too Large";
    default: return "";
  }
}

// The Content-Length value as a number (0 for text that is not one; the largest value when it
// is too large to hold).
unsigned long long DeclaredLength(const httplib::Request& req) {
  const std::string len = req.get_header_value("Content-Length");
  errno = 0;
  const unsigned long long n = std::strtoull(len.c_str(), nullptr, 10);
  return errno == ERANGE ? std::numeric_limits<unsigned long long>::max() : n;
}

bool HasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// Refuses the request before its body is read; the connection closes after the answer.
httplib::Server::HandlerResponse Refuse(httplib::Response& res, int status) {
  res.status = status;
  if (g_conn != nullptr) g_conn->close_after = true;
  return httplib::Server::HandlerResponse::Handled;
}

void Install(ServerState& st, httplib::Server& svr) {
  const Router* router = st.router.get();
  const size_t max_body = st.options.max_body_bytes;
  svr.new_task_queue = [&st] {
    st.pool = std::make_unique<WorkerPool>(st.options.max_workers, st.options.worker_idle_exit,
                                           st.options.on_workers_shrunk);
    st.poller = std::make_unique<IdlePoller>(&st.stopping, kIdlePollSlice);
    return new AdmissionQueue(st.pool.get(), st.poller.get());
  };
  svr.set_payload_max_length(max_body);
  svr.set_read_timeout(kReadTimeout);
  svr.set_write_timeout(kWriteTimeout);
  svr.set_keep_alive_max_count(kKeepAliveMaxRequests);
  svr.set_keep_alive_timeout(st.options.keep_alive_idle.count());
  // SO_REUSEADDR only: the transport's default SO_REUSEPORT would let a second server bind a
  // port that is in use instead of failing.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Requests without a body, and GET, HEAD and OPTIONS.
  auto dispatch = [router](const httplib::Request& req, httplib::Response& res) {
    if (g_conn != nullptr) g_conn->dispatched = true;
    router->ServeHTTP(req, res);
  };
  // Requests with a body: read here, counted against the route's limit as it arrives (a
  // declared length above it was refused before routing).
  auto dispatch_with_body = [router, max_body](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    const size_t limit = g_conn != nullptr ? g_conn->body_limit : max_body;
    std::string body;
    if (req.has_header("Content-Length")) {
      // Declared and within the limit: one allocation of the final size.
      body.reserve(static_cast<size_t>(std::min<unsigned long long>(limit, DeclaredLength(req))));
    }
    bool too_large = false;
    auto take = [&](const char* data, size_t n) {
      if (body.size() + n > limit) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    bool ok;
    if (req.is_multipart_form_data()) {
      // No route takes form uploads: the parts are counted, not kept.
      size_t seen = 0;
      ok = reader([](const httplib::MultipartFormData&) { return true; },
                  [&](const char*, size_t n) {
                    seen += n;
                    too_large = seen > limit;
                    return !too_large;
                  });
    } else {
      ok = reader(take);
    }
    if (!ok) {
      // What is left of the body on the wire cannot be skipped safely.
      int status = too_large ? 413 : 400;
      if (g_conn != nullptr) {
        g_conn->close_after = true;
        if (g_conn->body_too_large) status = 413;
        if (g_conn->body_late) status = 408;
      }
      res.status = status;
      return;
    }
    if (g_conn != nullptr) g_conn->dispatched = true;
    router->ServeHTTP(req, std::move(body), res);
  };
  const std::string all = "[\\s\\S]*";
  svr.Get(all, dispatch);
  svr.Options(all, dispatch);
  svr.Post(all, dispatch);
  svr.Put(all, dispatch);
  svr.Patch(all, dispatch);
  svr.Delete(all, dispatch);
  svr.Post(all, dispatch_with_body);
  svr.Put(all, dispatch_with_body);
  svr.Patch(all, dispatch_with_body);
  svr.Delete(all, dispatch_with_body);

  svr.set_pre_routing_handler([router, max_body](const httplib::Request& req, httplib::Response& res) {
    // A body whose length could be read two ways is never read.
    if ((g_conn != nullptr && g_conn->header_fault) || !FramingFault(req).empty()) return Refuse(res, 400);
    // A declared body above the route's limit is refused before any of it is read; a chunked
    // one is cut where it passes the limit, its framing bounded by the wire budget. A large
    // limit behind the token check is granted only with a valid token (router.h).
    const size_t limit =
        std::min(router->RequestBodyLimit(req.method, req.path, req.get_header_value("Authorization")), max_body);
    const bool declared = req.has_header("Content-Length");
    if (g_conn != nullptr) {
      g_conn->body_limit = limit;
      g_conn->body_wire_budget = 2 * limit + kBodyFramingSlackBytes;
      if (declared) g_conn->body_length = static_cast<size_t>(DeclaredLength(req));
    }
    if (declared && DeclaredLength(req) > limit) return Refuse(res, 413);
    // Methods that take no body here (GET, HEAD, OPTIONS) and methods the transport has no
    // handler list for (TRACE, CONNECT) reach the router with an empty body; a body they carry
    // is not read, so the connection closes after the answer.
    static const std::unordered_set<std::string> kWithBody = {"POST", "PUT", "PATCH", "DELETE"};
    static const std::unordered_set<std::string> kKnown = {"GET", "HEAD", "OPTIONS"};
    const bool body_method = kWithBody.contains(req.method);
    // A request with neither Content-Length nor Transfer-Encoding has no body (the transport
    // would otherwise read until the client closes).
    if (body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      if (g_conn != nullptr) g_conn->dispatched = true;
      router->ServeHTTP(req, std::string(), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!body_method && (!kKnown.contains(req.method) || HasBody(req))) {
      if (g_conn != nullptr) {
        g_conn->dispatched = true;
        if (HasBody(req)) g_conn->close_after = true;
      }
      router->ServeHTTP(req, std::string(), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    Connection* conn = g_conn;
    if (conn != nullptr && conn->dispatched) return httplib::Server::HandlerResponse::Unhandled;
    // A request the transport refused: what is left of it on the wire cannot be trusted.
    if (conn != nullptr) {
      conn->close_after = true;
      if (conn->head_too_large) {
        res.status = 431;
      } else if (conn->head_late) {
        res.status = 408;
      }
    }
    res.set_header("Connection", "close");
    for (const auto& [name, value] : SecurityHeaders()) res.set_header(std::string(name), std::string(value));
    const std::string_view text = ErrorText(res.status, conn != nullptr && conn->body_late);
    if (text.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    log::Error("[Recovery from panic]", {log::Err(FaultText(ep)), log::Str("request", req.method + " " + req.target)});
    res.status = 500;
    res.body.clear();
    for (const auto& [name, value] : SecurityHeaders()) res.set_header(std::string(name), std::string(value));
  });
}

std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no further detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, ServerOptions options) : state_(std::make_shared<State>()) {
  // A peer that goes away must turn into a failed write, not a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  state_->router = std::move(router);
  state_->options = std::move(options);
  ERR_clear_error();
  if (state_->options.tls) {
    state_->svr = std::make_unique<TlsServer>(state_.get(), *state_->options.tls);
    state_->listen_socket = &TlsServer::ListenSocket;
  } else {
    state_->svr = std::make_unique<PlainServer>(state_.get());
    state_->listen_socket = &PlainServer::ListenSocket;
  }
  Install(*state_, *state_->svr);
}

Server::~Server() {
  bool requested;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    requested = state_->shutdown_requested;
  }
  if (!requested) Shutdown(std::chrono::seconds(5));
  if (thread_.joinable()) {
    bool done;
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      done = state_->serve_done || !state_->serving;
    }
    if (done) {
      thread_.join();
    } else {
      thread_.detach();  // the thread holds its own reference to the state
    }
  }
}

bool Server::is_tls() const { return state_->options.tls.has_value(); }

Status Server::Bind(int port) {
  // All interfaces: the IPv6 wildcard also takes IPv4 where the system allows it.
  Status s = Bind("::", port);
  if (s.ok()) return s;
  if (errno == EADDRINUSE) return s;
  return Bind("0.0.0.0", port);
}

Status Server::Bind(std::string_view host, int port) {
  if (!state_->svr->is_valid()) {
    const TlsFiles& f = *state_->options.tls;
    return Status::Error("load certificate or private key failed: " + f.certificate_file + ", " +
                         f.private_key_file + ": " + OpenSslError());
  }
  const std::string h(host);
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = state_->svr->bind_to_any_port(h);
  } else if (state_->svr->bind_to_port(h, port)) {
    bound = port;
  }
  if (bound < 0) {
    const int err = errno;
    Status s = Status::Error("listen on " + h + ":" + std::to_string(port) + " failed: " +
                             (err != 0 ? std::strerror(err) : "unknown error"));
    errno = err;
    return s;
  }
  // The transport listens with a backlog of 5: a burst of new connections would see theirs
  // dropped and retried a second later. Listening again widens the queue.
  ::listen(state_->listen_socket(*state_->svr), kListenBacklog);
  port_ = bound;
  return Status::OK();
}

namespace {

void ServeState(std::shared_ptr<ServerState> st) {  // by value: outlives *this if need be
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->shutdown_requested || st->serving) {
      if (!st->serving) st->serve_done = true;
      st->cv.notify_all();
      return;
    }
    st->serving = true;
  }
  const bool ok = st->svr->listen_after_bind();
  if (!ok && !st->stopping) {
    log::Error("serve failed:", {log::Err("accepting connections on the listening socket failed")});
  }
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->serve_done = true;
  }
  st->cv.notify_all();
}

}  // namespace

void Server::Serve() { ServeState(state_); }

void Server::Start() {
  thread_ = std::thread([st = state_] { ServeState(st); });
}

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  State& st = *state_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.shutdown_requested = true;
    st.stopping = true;
    if (!st.serving || st.serve_done) return true;
  }
  // The listener may still be starting up; stop it once it runs.
  while (!st.svr->is_running()) {
    {
      std::lock_guard<std::mutex> lk(st.mu);
      if (st.serve_done) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock<std::mutex> lk(st.mu);
  if (!st.listener_stopped && st.svr->is_running()) {
    st.listener_stopped = true;  // stop() may run only once
    st.svr->stop();
  }
  if (st.cv.wait_until(lk, deadline, [&] { return st.serve_done; })) return true;
  // Out of time: cut what is still open, so that streams end and workers come free.
  for (Connection* c : st.conns) ::shutdown(c->sock, SHUT_RDWR);
  return false;
}

}  // namespace tw::http
