/*
 * Moves the bytes of one connection, plain or TLS, while holding each request to its deadlines and
 * size limits. BeginRequest resets the counters, then read refills the buffer through Fill when it
 * is empty and passes what it hands out to Account, which finds the end of the head and switches
 * from head rules to body rules. A broken limit or deadline sets a flag on the shared Connection
 * and makes the read fail. The free functions cover waiting on a socket, the TLS handshake and
 * peer addresses.
 */
#include "http/conn_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>

#include "http/framing.h"
#include "http/limits.h"
#include "http/net_util.h"

namespace tw::http {
namespace {

constexpr size_t kReadBufferBytes = 16 * 1024;

// poll takes an int and waits forever on a negative value, so the count is held between 0 and the
// largest int.
int ToMillis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 0, std::numeric_limits<int>::max()));
}

void Describe(const sockaddr_storage& addr, socklen_t len, std::string* ip, int* port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // The numeric flags keep this from making a name lookup, which could block. On failure *ip and
  // *port stay as they were.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *ip = UnmapIPv4(host);
    *port = std::atoi(serv);
  }
}

std::chrono::milliseconds Until(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounded up, so that a wait does not end just before the deadline and spin.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

int PollSocket(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ToMillis(timeout));
    if (r < 0 && errno == EINTR) continue;
    // An error counts as failure only when no wanted event came with it, so bytes that arrived
    // before the error can still be read.
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return r;
  }
}

bool AcceptTls(SSL* ssl, int sock, Clock::time_point deadline) {
  const int flags = ::fcntl(sock, F_GETFL, 0);
  // Without O_NONBLOCK, SSL_accept could block on a slow client past the deadline; now it returns
  // WANT_READ or WANT_WRITE and the wait happens in PollSocket.
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool ok = false;
  for (;;) {
    const int r = SSL_accept(ssl);
    if (r == 1) {
      ok = true;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    const short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) break;
    const auto left = Until(deadline);
    if (left.count() == 0 || PollSocket(sock, events, left) <= 0) break;
  }
  // OpenSSL keeps its error queue per thread; entries left here could make a later SSL_get_error
  // on this thread misreport another connection.
  ERR_clear_error();
  if (::fcntl(sock, F_SETFL, flags) < 0) return false;
  return ok;
}

std::string PeerAddress(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  std::string ip;
  int port = 0;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, len, &ip, &port);
  return ip;
}

bool IsLoopbackAddress(std::string_view ip) {
  // Prefix tests are enough because the input is a numeric address, not a host name.
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

ConnStream::ConnStream(int sock, SSL* ssl, Connection* conn, std::chrono::milliseconds read_timeout,
                       std::chrono::milliseconds write_timeout, std::chrono::milliseconds body_min_time)
    : sock_(sock), ssl_(ssl), conn_(conn), read_timeout_(read_timeout), write_timeout_(write_timeout),
      body_min_time_(body_min_time), buf_(kReadBufferBytes) {}

// The read buffer is left alone: it may already hold the first bytes of this request, read
// together with the end of the previous one.
void ConnStream::BeginRequest(Clock::time_point head_deadline) {
  in_head_ = true;
  head_deadline_ = head_deadline;
  head_bytes_ = 0;
  head_lines_ = 0;
  window_ = 0;
  line_.clear();
  body_read_ = 0;
}

bool ConnStream::HasBuffered() const { return off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

void ConnStream::ReleaseBuffer() {
  off_ = len_ = 0;
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  std::vector<char>().swap(buf_);
  std::string().swap(line_);
}

std::chrono::milliseconds ConnStream::ReadWait() const {
  return std::min(read_timeout_, Until(in_head_ ? head_deadline_ : BodyDeadline()));
}

Clock::time_point ConnStream::BodyDeadline() const {
  // A chunked body declares no length, so its deadline moves on as bytes are read. If the rate
  // were 1000 bytes a second, 2500 bytes would give 2 * 1000 + 500 * 1000 / 1000 = 2500 ms, used
  // only when longer than body_min_time_.
  const size_t bytes = conn_->body_length != Connection::kCountedBody ? conn_->body_length : body_read_;
  // In milliseconds, without overflow for any size_t.
  const auto at_rate = std::chrono::milliseconds(bytes / kBodyMinRate * 1000 + bytes % kBodyMinRate * 1000 / kBodyMinRate);
  return body_start_ + std::max(body_min_time_, at_rate);
}

bool ConnStream::Late(Clock::time_point now) const {
  if (in_head_) {
    if (now < head_deadline_) return false;
    conn_->head_late = true;
  } else {
    if (now < BodyDeadline()) return false;
    conn_->body_late = true;
  }
  return true;
}

// Buffered bytes are looked at first: poll sees only the socket and would miss bytes already taken
// from it.
bool ConnStream::is_readable() const { return HasBuffered() || PollSocket(sock_, POLLIN, ReadWait()) > 0; }

bool ConnStream::is_writable() const { return PollSocket(sock_, POLLOUT, write_timeout_) > 0; }

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (off_ >= len_) {
    const ssize_t n = Fill();
    if (n <= 0) return n;
  }
  const size_t n = std::min(size, len_ - off_);
  std::memcpy(ptr, buf_.data() + off_, n);
  off_ += n;
  // Bytes are counted when handed out, not when received, so bytes of a following request still in
  // the buffer are not charged to this one.
  if (!Account(ptr, n)) return -1;
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  size_t done = 0;
  while (done < size) {
    // The time-out applies to each wait, not to the whole write, so a large answer may take longer
    // as long as the client keeps reading.
    if (PollSocket(sock_, POLLOUT, write_timeout_) <= 0) return -1;
    ssize_t n;
    if (ssl_ != nullptr) {
      // SSL_write takes its length as an int, so a large body goes out in pieces of at most 1 MiB.
      const int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 20));
      n = SSL_write(ssl_, ptr + done, chunk);
      if (n <= 0) return -1;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would by default end the process.
      n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, len, &ip, &port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, len, &ip, &port);
}

ssize_t ConnStream::Fill() {
  off_ = len_ = 0;
  if (buf_.empty()) buf_.resize(kReadBufferBytes);
  // Checked before the poll, because a client that keeps sending a few bytes would always be ready
  // and never run into the time-out.
  if (Late(Clock::now())) return -1;
  // Bytes already decrypted inside the SSL object do not show on the socket; polling for them
  // could wait for nothing.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    const int r = PollSocket(sock_, POLLIN, ReadWait());
    if (r <= 0) {
      // The wait may have ended at the plain read time-out or at the deadline; Late sets its flag
      // only for the latter.
      if (r == 0) Late(Clock::now());
      return -1;
    }
  }
  ssize_t n;
  if (ssl_ != nullptr) {
    n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
    // A TLS close notice is a regular end of the stream (0); anything else is a failure.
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

void ConnStream::CheckHeaderLine() {
  // A line ended by a bare LF: the transport skips it, where another reader would take it.
  // (window_ holds the line feed in its low byte, the byte before it above.)
  if (((window_ >> 8) & 0xFFu) != '\r') {
    conn_->header_fault = true;
    return;
  }
  std::string_view line = line_;
  // A line kept whole still ends with its carriage return.
  if (line.size() < kHeaderLineCheckBytes && !line.empty()) line.remove_suffix(1);
  if (!HeaderLineFault(line).empty()) conn_->header_fault = true;
}

bool ConnStream::Account(const char* p, size_t n) {
  if (!in_head_) {
    // A piece larger than what is left is refused whole: with 10 bytes allowed, reading 6 leaves
    // 4, and a next piece of 5 fails.
    if (n > conn_->body_wire_budget) {
      conn_->body_too_large = true;
      return false;
    }
    conn_->body_wire_budget -= n;
    body_read_ += n;
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    // The window holds the last four bytes and survives between reads, so an end of head split
    // over two reads is still found.
    window_ = (window_ << 8) | static_cast<unsigned char>(p[i]);
    ++head_bytes_;
    if ((window_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (window_ & 0xFFFFu) == 0x0A0Au) {
      in_head_ = false;
      // The body deadline is measured from this moment.
      body_start_ = Clock::now();
      body_read_ = 0;
      // The head ended inside this read: what follows it is the body's.
      return Account(p + i + 1, n - i - 1);
    }
    if (p[i] == '\n') {
      // The request line is the transport's to read; header lines are checked here.
      if (head_lines_ > 0) CheckHeaderLine();
      line_.clear();
      ++head_lines_;
    } else if (head_lines_ > 0 && line_.size() < kHeaderLineCheckBytes) {
      line_.push_back(p[i]);
    }
  }
  // The request line comes before the header lines.
  if (head_bytes_ > kMaxHeaderBytes || head_lines_ > kMaxHeaderLines + 1) {
    conn_->head_too_large = true;
    return false;
  }
  return true;
}

}  // namespace tw::http
