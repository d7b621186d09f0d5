#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
  // Made by the accept loop when serving starts; its workers are joined before serving ends.
  std::unique_ptr<WorkerPool> pool;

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
// an admitted one passed on to the worker pool.
class AdmissionQueue : public httplib::TaskQueue {
 public:
  explicit AdmissionQueue(WorkerPool* pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { pool_->Shutdown(); }

 private:
  WorkerPool* pool_;
};

using ProcessFn = std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

// Waits until the next request's first bytes arrive; false on idle time-out, shutdown, or a
// closed or failed connection.
bool WaitForRequest(ServerState& st, ConnStream& strm, int sock) {
  if (strm.HasBuffered()) return true;
  const auto deadline = Clock::now() + st.options.keep_alive_idle;
  for (;;) {
    if (st.stopping) return false;
    const int r = PollSocket(sock, POLLIN, kIdlePollSlice);
    if (r != 0) return r > 0;
    if (Clock::now() >= deadline) return false;
  }
}

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// Serves the requests of one admitted connection, then closes it. ctx is null for plain HTTP;
// for HTTPS the handshake is done here.
bool RunConnection(ServerState& st, Connection& conn, SSL_CTX* ctx, const ProcessFn& process) {
  const int sock = conn.sock;
  SSL* ssl = nullptr;
  bool ret = false;
  g_conn = &conn;
  const auto read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout);
  const auto write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout);
  bool ready = true;
  if (ctx != nullptr) {
    // The handshake starts when the client's first bytes are there.
    ConnStream probe(sock, nullptr, &conn, read_timeout, write_timeout);
    ready = WaitForRequest(st, probe, sock);
    if (ready) {
      ssl = SSL_new(ctx);
      ready = ssl != nullptr && SSL_set_fd(ssl, sock) == 1 &&
              AcceptTls(ssl, sock, Clock::now() + st.options.head_deadline);
      ERR_clear_error();
    }
  }
  if (ready) {
    ConnStream strm(sock, ssl, &conn, read_timeout, write_timeout);
    for (size_t left = kKeepAliveMaxRequests; left > 0; --left) {
      if (!WaitForRequest(st, strm, sock) || !st.BeginRequest(&conn)) break;
      strm.BeginRequest(Clock::now() + st.options.head_deadline);
      conn.BeginRequest();
      bool closed = false;
      ret = process(strm, left == 1, closed);
      st.EndRequest(&conn);
      if (!ret || closed || conn.close_after) break;
    }
  }
  g_conn = nullptr;
  st.Unregister(&conn);
  if (ssl != nullptr) {
    if (ret) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  CloseSocket(sock);
  return ret;
}

// Runs on the accepting thread: admits sock and passes it to a worker, or refuses it at once.
bool AdmitConnection(ServerState& st, int sock, SSL_CTX* ctx, ProcessFn process) {
  auto conn = std::make_unique<Connection>();
  conn->sock = sock;
  conn->peer = PeerAddress(sock);
  const ServerState::Admission admission = st.Register(conn.get());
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
  st.pool->Submit([&st, conn = std::shared_ptr<Connection>(std::move(conn)), ctx, process = std::move(process)] {
    RunConnection(st, *conn, ctx, process);
  });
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

std::string_view ErrorText(int status) {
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
    st.pool = std::make_unique<WorkerPool>(st.options.max_workers);
    return new AdmissionQueue(st.pool.get());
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
      if (g_conn != nullptr) {
        g_conn->close_after = true;
        too_large = too_large || g_conn->body_too_large;
      }
      res.status = too_large ? 413 : 400;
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
    if (!FramingFault(req).empty()) return Refuse(res, 400);
    // A declared body above the route's limit is refused before any of it is read; a chunked
    // one is cut where it passes the limit, its framing bounded by the wire budget.
    const size_t limit = std::min(router->RequestBodyLimit(req.method, req.path), max_body);
    if (g_conn != nullptr) {
      g_conn->body_limit = limit;
      g_conn->body_wire_budget = 2 * limit + kBodyFramingSlackBytes;
    }
    if (req.has_header("Content-Length") && DeclaredLength(req) > limit) return Refuse(res, 413);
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
    const std::string_view text = ErrorText(res.status);
    if (text.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    log::Error("[Recovery from panic]", {log::Err(FaultText(ep)), log::Str("request", req.method + " " + req.target)});
    res.status = 500;
    res.body.clear();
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

Server::Server(std::shared_ptr<const Router> router, std::optional<TlsFiles> tls)
    : Server(std::move(router), ServerOptions{std::move(tls)}) {}

Server::Server(const Router& router, std::string certificate_file, std::string private_key_file)
    : Server(std::shared_ptr<const Router>(&router, [](const Router*) {}),
             certificate_file.empty() || private_key_file.empty()
                 ? std::optional<TlsFiles>()
                 : std::optional<TlsFiles>(TlsFiles{std::move(certificate_file), std::move(private_key_file)})) {}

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
