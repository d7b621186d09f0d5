#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/log.h"
#include "http/middleware.h"
#include "http/net_util.h"

namespace tw::http {
namespace {

constexpr size_t kReadBufferBytes = 16 * 1024;

int ToMillis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// ---------------------------------------------------------------------------------------------
// Worker pool: grows on demand from kMinWorkers up to a maximum; queued connections wait for a
// free worker beyond that. shutdown() lets the workers finish every queued job, then joins them.

class ElasticPool : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < std::min(kMinWorkers, max_); ++i) SpawnLocked();
  }
  ~ElasticPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < max_) SpawnLocked();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void SpawnLocked() {
    threads_.emplace_back([this] { Work(); });
  }

  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(mu_);
        ++idle_;
        cv_.wait(lk, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shutting down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t max_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// One open connection, as the shutdown sees it.
struct Connection {
  int sock = -1;
  bool busy = false;          // a request is being read or answered; guarded by State::mu
  // Per request, touched only by the connection's thread and the transport hooks it runs.
  bool dispatched = false;    // the router answered (its 4xx/5xx stay as they are)
  bool close_after = false;   // the connection must close after this answer
  bool head_too_large = false;
};

namespace {
thread_local Connection* g_conn = nullptr;
}  // namespace

struct Server::State {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::unique_ptr<httplib::Server> svr;

  std::mutex mu;  // guards the fields below and Connection::busy
  std::condition_variable cv;
  std::unordered_set<Connection*> conns;
  bool serving = false;
  bool serve_done = false;
  bool shutdown_requested = false;
  bool listener_stopped = false;
  std::atomic<bool> stopping{false};

  bool Register(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    if (stopping) return false;
    conns.insert(c);
    return true;
  }
  void Unregister(Connection* c) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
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

// ---------------------------------------------------------------------------------------------
// The byte stream of one connection (plain or TLS) with time-outs and the request-head limit.

class ConnStream : public httplib::Stream {
 public:
  ConnStream(int sock, SSL* ssl, Connection* conn, std::chrono::milliseconds read_timeout,
             std::chrono::milliseconds write_timeout)
      : sock_(sock), ssl_(ssl), conn_(conn), read_timeout_(read_timeout), write_timeout_(write_timeout),
        buf_(kReadBufferBytes) {}

  // A new request starts: its head is counted against kMaxHeaderBytes again.
  void BeginRequest() {
    in_head_ = true;
    head_bytes_ = 0;
    window_ = 0;
  }
  bool HasBuffered() const { return off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  bool is_readable() const override { return HasBuffered() || Poll(POLLIN, read_timeout_) > 0; }
  bool is_writable() const override { return Poll(POLLOUT, write_timeout_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ >= len_) {
      const ssize_t n = Fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    if (!Account(ptr, n)) return -1;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (Poll(POLLOUT, write_timeout_) <= 0) return -1;
      ssize_t n;
      if (ssl_ != nullptr) {
        const int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 20));
        n = SSL_write(ssl_, ptr + done, chunk);
        if (n <= 0) return -1;
      } else {
        n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, len, &ip, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, len, &ip, &port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static void Describe(const sockaddr_storage& addr, socklen_t len, std::string* ip, int* port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      *ip = UnmapIPv4(host);
      *port = std::atoi(serv);
    }
  }

  int Poll(short events, std::chrono::milliseconds timeout) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, ToMillis(timeout));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
      return r;
    }
  }

  ssize_t Fill() {
    off_ = len_ = 0;
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      const int r = Poll(POLLIN, read_timeout_);
      if (r <= 0) return -1;
    }
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
      if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    } else {
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
    }
    len_ = static_cast<size_t>(n);
    return n;
  }

  // Counts the bytes of a request head; false once it exceeds kMaxHeaderBytes.
  bool Account(const char* p, size_t n) {
    if (!in_head_) return true;
    for (size_t i = 0; i < n; ++i) {
      window_ = (window_ << 8) | static_cast<unsigned char>(p[i]);
      ++head_bytes_;
      if ((window_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (window_ & 0xFFFFu) == 0x0A0Au) {
        in_head_ = false;
        return true;
      }
    }
    if (head_bytes_ > kMaxHeaderBytes) {
      conn_->head_too_large = true;
      return false;
    }
    return true;
  }

  const int sock_;
  SSL* const ssl_;
  Connection* const conn_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
  bool in_head_ = true;
  size_t head_bytes_ = 0;
  uint32_t window_ = 0;
};

using ProcessFn = std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

// Waits until the next request's first bytes arrive; false on idle time-out, shutdown, or a
// closed or failed connection.
bool WaitForRequest(ServerState& st, ConnStream& strm, int sock) {
  if (strm.HasBuffered()) return true;
  const auto deadline = std::chrono::steady_clock::now() + st.options.keep_alive_idle;
  for (;;) {
    if (st.stopping) return false;
    pollfd p{sock, POLLIN, 0};
    const int r = ::poll(&p, 1, ToMillis(kIdlePollSlice));
    if (r > 0) return (p.revents & (POLLIN | POLLHUP)) != 0;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Serves the requests of one connection, then closes it. ssl is null for plain HTTP; for
// HTTPS the handshake is done here.
bool RunConnection(ServerState& st, int sock, SSL_CTX* ctx, const ProcessFn& process) {
  Connection conn;
  conn.sock = sock;
  SSL* ssl = nullptr;
  bool ret = false;
  // Answers are small and written in pieces; without this each kept-alive request stalls on
  // the client's delayed acknowledgement (about 40 ms).
  int nodelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
  if (st.Register(&conn)) {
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
        ready = ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1;
        ERR_clear_error();
      }
    }
    if (ready) {
      ConnStream strm(sock, ssl, &conn, read_timeout, write_timeout);
      for (size_t left = kKeepAliveMaxRequests; left > 0; --left) {
        if (!WaitForRequest(st, strm, sock) || !st.BeginRequest(&conn)) break;
        strm.BeginRequest();
        conn.dispatched = conn.close_after = conn.head_too_large = false;
        bool closed = false;
        ret = process(strm, left == 1, closed);
        st.EndRequest(&conn);
        if (!ret || closed || conn.close_after) break;
      }
    }
    g_conn = nullptr;
    st.Unregister(&conn);
  }
  if (ssl != nullptr) {
    if (ret) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

class PlainServer : public httplib::Server {
 public:
  explicit PlainServer(ServerState* st) : st_(st) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    return RunConnection(*st_, sock, nullptr, [this](httplib::Stream& s, bool close, bool& closed) {
      return process_request(s, close, closed, SetupRequest);
    });
  }
  static void SetupRequest(httplib::Request& req);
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

 private:
  bool process_and_close_socket(socket_t sock) override {
    return RunConnection(*st_, sock, ssl_context(), [this](httplib::Stream& s, bool close, bool& closed) {
      return process_request(s, close, closed, SetupRequest);
    });
  }
  static void SetupRequest(httplib::Request& req);
  ServerState* st_;
};

// Before routing: answers are never compressed and byte ranges are applied by the file server
// alone, so the transport must not see Accept-Encoding or pre-parsed ranges.
void SetupRequestCommon(httplib::Request& req) {
  req.ranges.clear();
  req.headers.erase("Accept-Encoding");
}
void PlainServer::SetupRequest(httplib::Request& req) { SetupRequestCommon(req); }
void TlsServer::SetupRequest(httplib::Request& req) { SetupRequestCommon(req); }

std::string_view ErrorText(int status) {
  switch (status) {
    case 400: return "400 Bad Request: the request could not be read";
    case 413: return "413 Request Entity Too Large: the request body is larger than the server accepts";
    case 414: return "414 URI Too Long";
    case 431: return "431 Request Header Fields Too Large";
    default: return "";
  }
}

bool HasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

void Install(ServerState& st, httplib::Server& svr) {
  const Router* router = st.router.get();
  const size_t max_body = st.options.max_body_bytes;
  svr.new_task_queue = [max = st.options.max_workers] { return new ElasticPool(max); };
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
  // Requests with a body: read here, counted against the limit as it arrives (the transport
  // enforces its own limit only for declared lengths).
  auto dispatch_with_body = [router, max_body](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    auto take = [&](const char* data, size_t n) {
      if (body.size() + n > max_body) {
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
                    too_large = seen > max_body;
                    return !too_large;
                  });
    } else {
      ok = reader(take);
    }
    if (!ok) {
      // What is left of the body on the wire cannot be skipped safely.
      if (g_conn != nullptr) g_conn->close_after = true;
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
    // A declared body above the limit is refused before any of it is read.
    if (req.has_header("Content-Length")) {
      const std::string len = req.get_header_value("Content-Length");
      errno = 0;
      const unsigned long long n = std::strtoull(len.c_str(), nullptr, 10);
      if (errno == ERANGE || n > max_body) {
        res.status = 413;
        if (g_conn != nullptr) g_conn->close_after = true;
        return httplib::Server::HandlerResponse::Handled;
      }
    }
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
      if (conn->head_too_large) res.status = 431;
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
  } else {
    state_->svr = std::make_unique<PlainServer>(state_.get());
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
