// Back-off against password guessing. Failed logins are counted per account and per client
// address; once either has kFreeFailures recent failures it is throttled: one attempt is
// checked per back-off window - 250 ms after the fifth failure, doubling per failure up to
// kMaxDelay - and every other attempt inside the window is refused at once. A refused attempt
// gets the answer a wrong password gets (the caller answers it without looking at the password),
// so nothing tells a guesser that it was throttled, and sending more in parallel tests nothing
// more. The refusal does not sleep: a waiting answer would hold a request thread per guess.
//
// Besides, one attempt per account is checked at a time: another attempt on the same account
// waits for its turn (first come, first served), at most kQueuePerAccount of them per account and
// kMaxWaiting server-wide, each for at most kMaxTurnWait; past those bounds it is refused at once.
// These are the only waits, and they hold a request thread only for a bounded number of attempts.
//
// The address is the client's address as the router determines it (behind a trusted proxy, the
// forwarded one); the caller passes "" for a loopback client - the machine itself - which is then
// counted per account only. A success clears the account's count (not the address's, so that a
// guesser cannot reset it with an account of its own); a count left alone for kForgetAfter
// starts again from zero. Refused attempts are not counted.
//
// Thread safety: every method may be called from any thread; one mutex guards the counts and the
// turns. Turn waits release it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::auth {

// Failure counts that several servers share (auth/shared_guess_counts.h keeps them in a table of
// their PostgreSQL database), so that a guesser cannot dodge the back-off by moving to another
// server. They follow the same rules as the throttle's own counts (kFreeFailures, DelayAfter,
// kForgetAfter); the throttle consults them besides its own.
class SharedGuessCounts {
 public:
  virtual ~SharedGuessCounts() = default;
  // Whether an attempt on `account` from `address` may be checked now: false when either is inside
  // its back-off window; else the next window of each throttled key starts now, in one step with
  // the check. An empty account or address is not looked up.
  virtual bool Admit(std::string_view account, std::string_view address) = 0;
  virtual void Failed(std::string_view account, std::string_view address) = 0;
  virtual void Succeeded(std::string_view account) = 0;
};

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{15};
  // Most keys of each kind held; beyond it stale keys are dropped, then new ones not counted.
  static constexpr size_t kMaxKeys = 100000;
  // Attempts on one account that may wait while another attempt on it is checked.
  static constexpr int kQueuePerAccount = 4;
  // Attempts that may wait for their account's turn server-wide; each holds a request thread.
  static constexpr int kMaxWaiting = 16;
  // Longest wait for a turn: about ten password checks.
  static constexpr std::chrono::milliseconds kMaxTurnWait{3000};

  struct Limits {
    int queue_per_account = kQueuePerAccount;
    int max_waiting = kMaxWaiting;
    std::chrono::milliseconds max_turn_wait = kMaxTurnWait;
  };

  // The outcome of Enter. Admitted: the attempt holds its account's turn until the Turn is
  // destroyed (or Release is called); the password is checked and the outcome reported with
  // Failed/Succeeded. Refused: answer as a wrong password without checking it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }

    bool admitted() const { return admitted_; }
    // Hands the account's turn to the next attempt; the Turn stays admitted.
    void Release();

   private:
    friend class GuessThrottle;
    GuessThrottle* owner_ = nullptr;  // set while the turn is held
    std::string account_;
    bool admitted_ = false;
  };

  // `now` is the clock of the back-off windows (a seam for tests); turn waits use real time.
  GuessThrottle();
  explicit GuessThrottle(Limits limits, std::function<Clock::time_point()> now = Clock::now);
  // With counts shared by the servers on one database: an attempt this server admits is admitted
  // by `shared` as well, and every failure and success is counted there too. Not owned.
  explicit GuessThrottle(SharedGuessCounts* shared);
  GuessThrottle(SharedGuessCounts* shared, Limits limits);
  GuessThrottle(const GuessThrottle&) = delete;
  GuessThrottle& operator=(const GuessThrottle&) = delete;

  // Decides whether the attempt on `account` from `address` is checked: refused at once inside
  // the back-off window of either, or when its account's queue or the server's is full; else it
  // waits (bounded) for the account's turn. Admitting an attempt on a throttled key starts that
  // key's next window. An empty account or address is not looked up.
  Turn Enter(std::string_view account, std::string_view address);
  // Counts a failed check. `account` is empty when the failure names no existing account; an
  // empty address is not counted.
  void Failed(std::string_view account, std::string_view address);
  // Clears the account's count after a right password.
  void Succeeded(std::string_view account);

  // Attempts waiting for their account's turn now.
  int waiting();

  // The back-off window after `failures` failures in a row (zero below kFreeFailures).
  static std::chrono::milliseconds DelayAfter(int failures);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point last_admitted{};  // last attempt checked while throttled
  };
  using Map = std::unordered_map<std::string, Entry>;
  // Attempts on one account: the one being checked and those waiting, oldest first.
  struct Line {
    bool busy = false;
    std::deque<uint64_t> waiting;
  };

  // Whether `key` is inside its back-off window; drops a forgotten entry.
  bool InWindowLocked(Map& map, std::string_view key, Clock::time_point now);
  // Starts the next window of a throttled key for the attempt just admitted.
  void MarkAdmittedLocked(Map& map, std::string_view key, Clock::time_point now);
  void FailLocked(Map& map, std::string_view key, Clock::time_point now);
  void ReleaseTurn(const std::string& account);

  // Constant after construction.
  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  SharedGuessCounts* const shared_ = nullptr;

  // Guarded by mu_: a failure, an admission and the turns of one account must be seen in one
  // order by every attempt, or two parallel attempts would both pass one window.
  std::mutex mu_;
  std::condition_variable turn_freed_;
  Map accounts_;
  Map addresses_;
  std::unordered_map<std::string, Line> lines_;  // only accounts with an attempt in progress
  int waiting_ = 0;
  uint64_t next_ticket_ = 0;
};

}  // namespace tw::auth
