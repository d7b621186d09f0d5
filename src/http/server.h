// The HTTP or HTTPS server that runs the router.
//
// Life cycle: construct with the router and the TLS choice, Bind (reports a port in use or an
// unusable certificate/key as an error), Start (or call Serve on a thread of your own), and at
// the end Shutdown(limit): it stops accepting at once, closes idle keep-alive connections,
// and waits up to limit for requests in progress, streamed answers included. When the limit
// runs out it cuts the remaining connections (their stream writes start failing) and reports
// false.
//
// Transport rules beyond the router (limits.h): a request body above its route's limit
// (router.h; a large limit behind the token check counts only with a valid token) gets 413
// before it is read into memory; a request head above kMaxHeaderBytes or
// kMaxHeaderLines gets 431, one not complete within the head deadline 408, a body not complete
// by its body deadline (limits.h, kBodyMinTime and kBodyMinRate) 408; a request whose body
// length is stated twice, in conflicting ways or in a form readers could take differently
// (framing.h) gets 400; other malformed requests get a 4xx with a short text; after any of
// these the connection is closed. Connections beyond the per-address cap are answered 429 and
// closed at once by the accepting thread. A connection holds a worker only while it has a
// request in progress: new and kept-alive connections wait for their next bytes in the idle
// poller (they still count against the per-address cap). No compression is applied to answers.
// HTTPS serves HTTP/1.1.
//
// Layout of the transport: worker_pool (threads), idle_poller (connections between requests),
// conn_stream (the bytes of one connection and its limits), framing (the framing checks),
// server.cpp (life cycle, connection admission and the transport's hooks that hand requests to
// the router).
//
// Thread safety: Bind, Start/Serve and Shutdown are meant for the start-up/entry-point thread
// (Shutdown may run on another thread than Serve). BoundPort is safe from any thread after Bind.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/status.h"
#include "http/limits.h"
#include "http/router.h"

namespace tw::http {

// PEM files of the HTTPS certificate (chain) and private key.
struct TlsFiles {
  std::string certificate_file;
  std::string private_key_file;
};

struct ServerOptions {
  std::optional<TlsFiles> tls;  // HTTPS when set
  size_t max_body_bytes = kMaxBodyBytes;  // caps every route's body limit
  std::chrono::seconds keep_alive_idle = kKeepAliveIdle;
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::chrono::milliseconds body_min_time = kBodyMinTime;  // floor of the body deadline
  size_t max_workers = kMaxWorkers;
  std::chrono::milliseconds worker_idle_exit = kWorkerIdleExit;
  // Runs when the worker pool has shrunk back to its minimum after a busy spell (WorkerPool).
  std::function<void()> on_workers_shrunk;
  size_t max_connections_per_address = kMaxConnectionsPerAddress;
  // Whether loopback peers count against the cap. They do not by default: a reverse proxy on the
  // same machine carries every user's connections from one loopback address.
  bool cap_loopback = false;
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options);
  // Shuts down (5 s limit) when that was not done; a serving thread still busy after a failed
  // shutdown is left to end on its own (it keeps what it uses alive).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds all interfaces (IPv6 and IPv4 where the system allows, else IPv4) on port; 0 lets the
  // system choose. Fails when the port cannot be bound or, for HTTPS, when the certificate or
  // key file cannot be read or used.
  Status Bind(int port);
  // Binds one address ("127.0.0.1", "::1", "0.0.0.0").
  Status Bind(std::string_view host, int port);
  // The port bound, or -1 before a successful Bind.
  int BoundPort() const { return port_; }
  bool is_tls() const;

  // Serves until Shutdown; blocks. REQUIRES: Bind succeeded. A failure of the listening socket
  // is logged at ERROR "serve failed:" and ends serving.
  void Serve();
  // Runs Serve on a thread owned by this object.
  void Start();

  // Stops accepting, closes idle connections and waits up to limit for requests in progress.
  // True when everything ended within the limit.
  bool Shutdown(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = -1;
};

// Raises the process's open-file limit (RLIMIT_NOFILE) to its hard limit, so that thousands of
// connections can be open at once (each is one descriptor; the common soft limit is 1024).
// Returns the limit now in force (0 when it cannot be read). For the start-up thread.
uint64_t RaiseOpenFileLimit();

}  // namespace tw::http
