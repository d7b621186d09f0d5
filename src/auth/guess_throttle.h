// Back-off against password guessing: failed logins are counted per account and per client
// socket address, and once either has kFreeFailures recent failures every further attempt on it
// is answered late - 250 ms after the fifth failure, doubling per failure up to kMaxDelay. The
// status of the answer never changes; only its time does. The address is the connection's peer
// address, never a forwarding header a client can set; the caller passes "" for a loopback peer
// (a reverse proxy on the same machine carries every user), which is then counted per account
// only.
//
// Attempts on a throttled key take turns: each reserves the next free slot, so parallel
// guesses queue up instead of sharing one wait. A success clears the account's count (not the
// address's, so that a guesser cannot reset it with an account of its own); a count left alone
// for kForgetAfter starts again from zero.
//
// Thread safety: every method may be called from any thread; one mutex guards the counts and is
// never held while an answer waits (Admit returns the wait, the caller sleeps).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::auth {

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{15};
  // Most keys of each kind held; beyond it stale keys are dropped, then new ones not counted.
  static constexpr size_t kMaxKeys = 100000;

  // How long the attempt of `account` from `address` must wait before it is checked (zero
  // when neither is throttled); reserves the slot. An empty account or address is not looked up.
  std::chrono::milliseconds Admit(std::string_view account, std::string_view address);
  // Counts a failed attempt. `account` is empty when the failure names no existing account;
  // an empty address is not counted.
  void Failed(std::string_view account, std::string_view address);
  // Clears the account's count after a right password.
  void Succeeded(std::string_view account);

  // The wait after `failures` failures in a row (zero below kFreeFailures).
  static std::chrono::milliseconds DelayAfter(int failures);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point next_slot{};
  };
  using Map = std::unordered_map<std::string, Entry>;

  std::chrono::milliseconds ReserveLocked(Map& map, std::string_view key, Clock::time_point now);
  void FailLocked(Map& map, std::string_view key, Clock::time_point now);

  std::mutex mu_;
  Map accounts_;
  Map addresses_;
};

}  // namespace tw::auth
