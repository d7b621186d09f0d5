// One open connection of the HTTP server and its byte stream (plain or TLS) as cpp-httplib
// reads and writes it. Internal to the http module.
//
// The stream adds what the transport needs beyond plain I/O: the request head is counted
// against kMaxHeaderBytes and kMaxHeaderLines and must arrive within the head deadline, and each
// header line's form is checked as it passes (framing.h, HeaderLineFault: a fault marks the
// Connection and the request is refused once its head is parsed); after the head, the bytes a
// request may still read are bounded by the wire budget its route allows, and they must arrive
// by the body deadline (limits.h, kBodyMinTime and kBodyMinRate). A read that would break one
// of these fails and marks the Connection, so the answer can say why.
//
// Thread safety: a ConnStream and the per-request fields of its Connection belong to the thread
// serving the connection at the time; a connection passes between workers only through the idle
// poller and the worker pool, whose locks order what each thread did with it.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "http/limits.h"

namespace tw::http {

using Clock = std::chrono::steady_clock;

// One open connection, as the server and the transport hooks of its requests see it.
struct Connection {
  int sock = -1;
  std::string peer;  // the socket's peer address, counted against the per-address cap
  bool busy = false;  // a request is being read or answered; guarded by Server::State::mu

  // Per request, touched only by the connection's thread and the transport hooks it runs.
  bool dispatched = false;      // the router answered (its 4xx/5xx stay as they are)
  bool close_after = false;     // the connection must close after this answer
  bool head_too_large = false;  // the head passed kMaxHeaderBytes or kMaxHeaderLines
  bool head_late = false;       // the head deadline passed before the head ended
  bool header_fault = false;    // a header line has a form readers could take two ways
  bool body_too_large = false;  // the body's wire budget ran out
  bool body_late = false;       // the body deadline passed before the body ended
  size_t body_limit = std::numeric_limits<size_t>::max();       // the route's limit
  size_t body_wire_budget = std::numeric_limits<size_t>::max();  // bytes left to read after the head
  // The declared body length, which sets the body deadline; kCountedBody for a chunked body,
  // whose deadline follows the bytes read so far.
  static constexpr size_t kCountedBody = std::numeric_limits<size_t>::max();
  size_t body_length = kCountedBody;

  // Clears the per-request fields.
  void BeginRequest() {
    dispatched = close_after = head_too_large = head_late = header_fault = body_too_large = body_late = false;
    body_limit = body_wire_budget = std::numeric_limits<size_t>::max();
    body_length = kCountedBody;
  }
};

class ConnStream : public httplib::Stream {
 public:
  // ssl is null for plain HTTP; conn must outlive the stream. body_min_time: the floor of the
  // body deadline (kBodyMinTime but in tests).
  ConnStream(int sock, SSL* ssl, Connection* conn, std::chrono::milliseconds read_timeout,
             std::chrono::milliseconds write_timeout,
             std::chrono::milliseconds body_min_time = std::chrono::milliseconds(kBodyMinTime));

  // A new request starts with bytes already waiting: its head is counted again, and must be
  // complete by head_deadline.
  void BeginRequest(Clock::time_point head_deadline);
  // Bytes read but not yet handed out (including TLS records decrypted ahead).
  bool HasBuffered() const;
  // Gives back the read buffer while the connection is idle (it comes back on the next read).
  // REQUIRES: !HasBuffered().
  void ReleaseBuffer();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // How long the next wait for bytes may take: the read time-out, shortened to the head
  // deadline while the head is being read and to the body deadline after it; zero once that
  // deadline has passed.
  std::chrono::milliseconds ReadWait() const;
  // When the body must have arrived: from the end of the head, the longer of kBodyMinTime and
  // the time the body's length (declared, else read so far) takes at kBodyMinRate.
  Clock::time_point BodyDeadline() const;
  // Marks the Connection when the deadline of the part being read has passed; true then.
  bool Late(Clock::time_point now) const;
  // Checks the header line that ended at a line feed (line_ holds its start).
  void CheckHeaderLine();
  ssize_t Fill();
  // Counts the bytes and lines of a request head (false once past their limits) and, after
  // the head, the wire budget (false once it is spent).
  bool Account(const char* p, size_t n);

  const int sock_;
  SSL* const ssl_;
  Connection* const conn_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  const std::chrono::milliseconds body_min_time_;
  std::vector<char> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
  bool in_head_ = true;
  Clock::time_point head_deadline_ = Clock::time_point::max();
  size_t head_bytes_ = 0;
  size_t head_lines_ = 0;
  uint32_t window_ = 0;
  std::string line_;  // the current header line, up to kHeaderLineCheckBytes of it
  Clock::time_point body_start_;
  size_t body_read_ = 0;
};

// Waits until one of events is ready on sock or timeout passes; >0 ready, 0 timed out, <0
// failed. Retries on EINTR.
int PollSocket(int sock, short events, std::chrono::milliseconds timeout);

// The TLS handshake of a new connection, finished by deadline however slowly the client sends.
// The socket is left blocking, as it was. False on failure or when the deadline passes.
bool AcceptTls(SSL* ssl, int sock, Clock::time_point deadline);

// The peer address of sock as text ("1.2.3.4", "::1"; IPv4-mapped addresses shown as IPv4);
// "" when it cannot be read.
std::string PeerAddress(int sock);
// Whether a peer address as PeerAddress gives it lies on this machine's loopback (127.0.0.0/8,
// ::1, or 127.x mapped into IPv6).
bool IsLoopbackAddress(std::string_view ip);

}  // namespace tw::http
