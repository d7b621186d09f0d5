// Stored password forms.
//
// current: "pbkdf2-sha256$<iterations>$<salt: 32 lowercase hex>$<key: 64 lowercase hex>", made by
//          HashPassword with PBKDF2-HMAC-SHA256 over the UTF-8 bytes of the password.
// legacy:  hex of the password's bytes followed by a fixed 32-digit tail; found only in old
//          databases, accepted by VerifyPassword and never written.
//
// Pure functions over OpenSSL; safe from any thread without locks. Both cost one PBKDF2 run
// (600000 HMAC rounds for values written now) and run on the caller's thread. HashGate bounds
// how many of them the server runs at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"

namespace tw::auth {

inline constexpr std::string_view kPasswordTag = "pbkdf2-sha256";
// Iteration count of newly written values; older values carry their own count.
inline constexpr int kPbkdf2Iterations = 600000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kDerivedKeyBytes = 32;
// Length of the fixed tail of a legacy value, in hexadecimal digits.
inline constexpr size_t kLegacyTailDigits = 32;

// Writes the current form of `password` into *stored. Fails only when the secure random source
// fails; *stored is then unchanged.
Status HashPassword(std::string_view password, std::string* stored);

struct VerifyResult {
  bool match = false;
  bool legacy = false;  // the stored text has the legacy layout (set whether or not it matched)
};

// Checks `password` against a stored text of either form. A text with the current tag that does
// not split into four readable fields never matches; anything that is neither form never matches.
VerifyResult VerifyPassword(std::string_view password, std::string_view stored);

// Server-wide cap on password hashing running at once, so that parallel logins - guessers
// among them - cannot take every core: a caller takes a slot around each HashPassword or
// VerifyPassword. With every slot taken, a few callers wait (first come, first served, for at
// most `max_wait`); past that queue, or out of time, a caller gets no slot and answers at once
// as if the password were wrong.
//
// Thread safety: locks itself; shared by every request thread.
class HashGate {
 public:
  // Callers that may wait for a slot, per slot.
  static constexpr int kQueuePerSlot = 2;
  // Longest wait for a slot: a few checks' time.
  static constexpr std::chrono::milliseconds kMaxWait{2000};

  // A slot while held; empty when none was had. Released when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class HashGate;
    explicit Slot(HashGate* gate) : gate_(gate) {}
    HashGate* gate_ = nullptr;
  };

  // REQUIRES: slots >= 1, queue >= 0.
  HashGate(int slots, int queue, std::chrono::milliseconds max_wait = kMaxWait);
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // One slot per core of the machine (at least one), with kQueuePerSlot waiting per slot.
  static int DefaultSlots();

  // Takes a free slot, or waits for one when the queue has room; an empty Slot otherwise.
  Slot Acquire();
  // Callers waiting for a slot now.
  int waiting();

 private:
  void Release();

  // Constant after construction.
  const int slots_;
  const int queue_;
  const std::chrono::milliseconds max_wait_;

  // Guarded by mu_: the count of slots in use must not pass slots_ however many take one at once.
  std::mutex mu_;
  std::condition_variable freed_;
  int in_use_ = 0;
  std::deque<uint64_t> waiting_;  // tickets of waiting callers, oldest first
  uint64_t next_ticket_ = 0;
};

}  // namespace tw::auth
