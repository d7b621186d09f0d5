/*
 * Decides whether a question may be answered now, by a server-wide count of questions in flight
 * and a token bucket per client key. Admit tests the count first, then the bucket, and raises the
 * count in the same locked step, so concurrent callers cannot pass the cap together. The Ticket it
 * returns lowers the count through Return when released or destroyed. Refusals go to LogRefusal
 * under a separate mutex, after the admission lock is dropped.
 */
#include "chat/qa_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"

namespace tw::chat {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string ClientKey(std::string_view client_ip, bool* loopback) {
  *loopback = false;
  const std::string text(client_ip);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    *loopback = v4[0] == 127;
    return std::string(reinterpret_cast<const char*>(v4), 4);
  }
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    if (std::memcmp(v6, kMappedPrefix, 12) == 0) {
      *loopback = v6[12] == 127;
      return std::string(reinterpret_cast<const char*>(v6 + 12), 4);
    }
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    *loopback = std::memcmp(v6, kLoopback6, 16) == 0;
    return std::string(reinterpret_cast<const char*>(v6), 8);
  }
  return text;
}

size_t CountChars(std::string_view text) {
  size_t n = 0;
  // DecodeNext moves i past what it read, so the loop header advances only n.
  for (size_t i = 0; i < text.size(); ++n) utf8::DecodeNext(text, &i);
  return n;
}

// ---- Ticket ------------------------------------------------------------------------------------

QaAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), verdict_(other.verdict_) {}

QaAdmission::Ticket& QaAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place this ticket holds is given back before it takes over the other's; otherwise
    // in_flight_ would stay one too high.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    verdict_ = other.verdict_;
  }
  return *this;
}

void QaAdmission::Ticket::Release() {
  // owner_ is emptied before Return runs, so a second Release, or the destructor after one, finds
  // null and does not count down twice.
  if (QaAdmission* owner = std::exchange(owner_, nullptr)) owner->Return();
}

// ---- QaAdmission -------------------------------------------------------------------------------

QaAdmission::QaAdmission(QaLimits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

QaAdmission::Ticket QaAdmission::Admit(std::string_view client_ip) {
  const auto now = clock_();
  bool loopback = false;
  const std::string key = ClientKey(client_ip, &loopback);
  Verdict verdict = Verdict::kAdmitted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (limits_.max_in_flight > 0 && in_flight_ >= limits_.max_in_flight) {
      verdict = Verdict::kBusy;
    } else if (limits_.rate_per_minute > 0 && !loopback && !TakeToken(key, now)) {
      verdict = Verdict::kRate;
    } else {
      ++in_flight_;
    }
  }
  if (verdict == Verdict::kAdmitted) return Ticket(this, verdict);
  LogRefusal(client_ip, verdict == Verdict::kBusy ? "questions in flight at the cap" : "question rate of the address");
  return Ticket(nullptr, verdict);
}

void QaAdmission::Refuse(std::string_view client_ip, std::string_view reason) { LogRefusal(client_ip, reason); }

int64_t QaAdmission::in_flight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_;
}

size_t QaAdmission::tracked_clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

void QaAdmission::Return() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_flight_;
}

// buckets_ and lru_ hold the same keys, and each bucket keeps the iterator of its list node, so
// both must change together.
bool QaAdmission::TakeToken(const std::string& key, std::chrono::steady_clock::time_point now) {
  const double capacity = static_cast<double>(limits_.rate_per_minute);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxTrackedClients) {
      // The map entry goes first, because its key is read from the list node that the next line
      // destroys.
      buckets_.erase(lru_.front());
      lru_.pop_front();
    }
    lru_.push_back(key);
    Bucket b;
    // A new client starts full, less the token this question spends.
    b.tokens = capacity - 1;
    b.last = now;
    b.lru = std::prev(lru_.end());
    buckets_.emplace(key, b);
    return true;
  }
  Bucket& b = it->second;
  // splice moves the node to the recently used end without invalidating b.lru. Refused questions
  // count as use too.
  lru_.splice(lru_.end(), lru_, b.lru);
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  // At a rate of 30, 4 seconds add 4 * 30 / 60 = 2 tokens, never beyond 30. Admit reads the clock
  // before it locks, so a thread may arrive with an older time; it then adds nothing, and last
  // does not move back.
  if (elapsed > 0) b.tokens = std::min(capacity, b.tokens + elapsed * capacity / 60.0);
  b.last = std::max(b.last, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void QaAdmission::LogRefusal(std::string_view client_ip, std::string_view reason) {
  const auto now = clock_();
  int64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    if (logged_once_ && now - last_log_ < kRefusalLogInterval) {
      ++suppressed_;
      return;
    }
    logged_once_ = true;
    last_log_ = now;
    // Of five refusals within one interval the first is logged and four are counted; the next line
    // logged reports suppressed 4 and the count restarts at 0.
    suppressed = std::exchange(suppressed_, 0);
  }
  log::Info("ChatHandler question refused", {log::Str("address", std::string(client_ip)),
                                             log::Str("reason", std::string(reason)),
                                             log::Int("suppressed", suppressed)});
}

}  // namespace tw::chat
