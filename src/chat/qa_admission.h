// Admission of questions to the public question endpoint: a server-wide cap on questions in
// flight and a rate per client address, so that strangers can neither take every worker nor
// run up the provider's bill.
//
// A question is admitted by Admit, which hands back a Ticket; the ticket holds one of the
// in-flight places until it is destroyed (or Release is called), on whatever path the question
// ends. The rate is a token bucket per client address: it holds `rate_per_minute` questions and
// refills continuously at that rate, so a client may ask that many at once and then one every
// 60/rate seconds. IPv6 clients are counted by their /64 network (one host usually owns a whole
// /64). Loopback clients (127.0.0.0/8, ::1, and 127.x mapped into IPv6: the machine itself,
// the same set the connection cap exempts) are not rate-limited; behind a trusted proxy the
// client address is the real one, so proxied users are.
//
// Memory is bounded: at most kMaxTrackedClients buckets are kept; past that the bucket used
// least recently is dropped (that client starts afresh with a full bucket; a crowd with that
// many addresses is held by the in-flight cap, not by the rate).
//
// Refusals are logged at INFO ("ChatHandler question refused" with the address and reason), at
// most one line per kRefusalLogInterval; the line carries the count of refusals not logged
// since the previous one.
//
// Thread safety: locks itself; Admit, Refuse and the tickets may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::chat {

struct QaLimits {
  int64_t max_in_flight = 0;    // questions answered at once, server-wide; 0: no cap
  int64_t rate_per_minute = 0;  // questions a minute from one client address; 0: no rate
};

class QaAdmission {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Buckets kept at most (a bucket is about 100 bytes with its index entries).
  static constexpr size_t kMaxTrackedClients = 16384;
  // At most one refusal line per this interval.
  static constexpr std::chrono::seconds kRefusalLogInterval{1};

  enum class Verdict { kAdmitted, kBusy, kRate };

  // One admitted question's place in flight. Move-only; the place is given back by the
  // destructor or Release. A default ticket, and a refused one, hold nothing.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { Release(); }
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    bool admitted() const { return verdict_ == Verdict::kAdmitted; }
    Verdict verdict() const { return verdict_; }
    // Gives the place back now; later calls do nothing.
    void Release();

   private:
    friend class QaAdmission;
    Ticket(QaAdmission* owner, Verdict verdict) : owner_(owner), verdict_(verdict) {}
    QaAdmission* owner_ = nullptr;  // set while a place is held
    Verdict verdict_ = Verdict::kAdmitted;
  };

  // clock defaults to the steady clock (tests pass their own).
  explicit QaAdmission(QaLimits limits, Clock clock = {});
  QaAdmission(const QaAdmission&) = delete;
  QaAdmission& operator=(const QaAdmission&) = delete;

  // Admits one question from client_ip (text as Context::ClientIP gives it). Over the cap the
  // verdict is kBusy and no token is taken; over the rate it is kRate and no place is taken.
  // A refusal is logged (rate-limited). REQUIRES: the admission outlives the ticket.
  Ticket Admit(std::string_view client_ip);

  // Logs a refusal decided elsewhere (a question too long), under the same rate limit.
  void Refuse(std::string_view client_ip, std::string_view reason);

  int64_t in_flight() const;
  size_t tracked_clients() const;
  const QaLimits& limits() const { return limits_; }

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    std::list<std::string>::iterator lru;  // position in lru_
  };

  void Return();
  // Takes a token from the client's bucket. REQUIRES: mu_ held.
  bool TakeToken(const std::string& key, std::chrono::steady_clock::time_point now);
  void LogRefusal(std::string_view client_ip, std::string_view reason);

  // Constant after construction.
  const QaLimits limits_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards the members below: every admission reads and changes them
  int64_t in_flight_ = 0;
  std::unordered_map<std::string, Bucket> buckets_;  // by client key (address bytes, /64 for IPv6)
  std::list<std::string> lru_;                        // keys, least recently used first

  std::mutex log_mu_;  // guards the refusal log's state, so concurrent refusals count exactly
  std::chrono::steady_clock::time_point last_log_{};
  bool logged_once_ = false;
  int64_t suppressed_ = 0;
};

// The key a client address is counted under: its 4 bytes for IPv4 (mapped forms included), its
// first 8 bytes for IPv6, the text itself for anything else. *loopback tells whether the address
// lies on the machine's loopback.
std::string ClientKey(std::string_view client_ip, bool* loopback);

// The number of characters (UTF-8 code points; a byte that starts no valid sequence counts one).
size_t CountChars(std::string_view text);

}  // namespace tw::chat
