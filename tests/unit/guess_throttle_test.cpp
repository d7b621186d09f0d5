// Guarding logins against guessing: back-off windows per account and per address that refuse
// at once instead of waiting, one attempt per account checked at a time with a bounded queue,
// and the server-wide cap on password hashing.
#include "auth/guess_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"

namespace tw::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A clock that moves only when told to.
struct FakeClock {
  GuessThrottle::Clock::time_point t = GuessThrottle::Clock::time_point() + std::chrono::hours(1);
  std::function<GuessThrottle::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// Waits (a bounded while) until `cond` holds; false when it never did.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool Admitted(GuessThrottle& t, std::string_view account, std::string_view address) {
  return t.Enter(account, address).admitted();
}

TEST(GuessThrottle, WindowGrowsFromTheFifthFailureAndIsCapped) {
  const struct {
    int failures;
    milliseconds window;
  } cases[] = {{0, 0ms}, {4, 0ms}, {5, 250ms}, {6, 500ms}, {8, 2000ms}, {9, 4000ms}, {1000000, 4000ms}};
  for (const auto& c : cases) EXPECT_EQ(GuessThrottle::DelayAfter(c.failures), c.window) << c.failures;
}

TEST(GuessThrottle, AttemptsInsideAWindowAreRefusedAtOnce) {
  // Failures are recorded at time zero on account "admin" and address "10.0.0.1"; each case then
  // tries one attempt after `later`.
  const struct {
    const char* name;
    int account_failures, address_failures;
    const char* account;
    const char* address;
    milliseconds later;
    bool admitted;
  } cases[] = {
      {"four failures cost nothing", 4, 4, "admin", "10.0.0.1", 0ms, true},
      {"the fifth opens the account's window", 5, 0, "admin", "10.0.0.7", 0ms, false},
      {"from any address", 5, 0, "admin", "", 249ms, false},
      {"until it passes", 5, 0, "admin", "10.0.0.7", 250ms, true},
      {"another account is free", 5, 0, "other", "10.0.0.7", 0ms, true},
      {"the address's window covers any account", 0, 5, "other", "10.0.0.1", 0ms, false},
      {"another address is free", 0, 5, "other", "10.0.0.2", 0ms, true},
      {"windows double", 7, 0, "admin", "", 999ms, false},
      {"and end", 7, 0, "admin", "", 1000ms, true},
      {"capped", 40, 0, "admin", "", 4000ms, true},
      {"counts are forgotten", 40, 40, "admin", "10.0.0.1", GuessThrottle::kForgetAfter + 1ms, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    GuessThrottle t({}, clock.fn());
    for (int i = 0; i < c.account_failures; ++i) t.Failed("admin", "");
    for (int i = 0; i < c.address_failures; ++i) t.Failed("", "10.0.0.1");
    clock.t += c.later;
    EXPECT_EQ(Admitted(t, c.account, c.address), c.admitted) << c.name;
  }
}

TEST(GuessThrottle, AThrottledKeyAdmitsOneAttemptPerWindow) {
  FakeClock clock;
  GuessThrottle t({}, clock.fn());
  for (int i = 0; i < 5; ++i) t.Failed("admin", "10.0.0.1");
  clock.t += 250ms;
  // The first attempt after the window is checked; parallel ones are refused even while it is
  // still being checked, and after it, until the next window.
  GuessThrottle::Turn first = t.Enter("admin", "10.0.0.1");
  ASSERT_TRUE(first.admitted());
  EXPECT_FALSE(Admitted(t, "admin", "10.0.0.3"));
  EXPECT_FALSE(Admitted(t, "someone", "10.0.0.1"));  // the address has used its window on admin
  first.Release();
  EXPECT_FALSE(Admitted(t, "admin", "10.0.0.3"));
  clock.t += 250ms;
  EXPECT_TRUE(Admitted(t, "admin", "10.0.0.3"));
}

TEST(GuessThrottle, SuccessClearsTheAccountNotTheAddress) {
  FakeClock clock;
  GuessThrottle t({}, clock.fn());
  for (int i = 0; i < 5; ++i) t.Failed("admin", "10.0.0.1");
  t.Succeeded("admin");
  EXPECT_TRUE(Admitted(t, "admin", "10.0.0.4"));
  EXPECT_FALSE(Admitted(t, "someone", "10.0.0.1"));
  // No address (the machine itself) is never counted; its failures count for the account only.
  for (int i = 0; i < 5; ++i) t.Failed("", "");
  EXPECT_TRUE(Admitted(t, "admin", ""));
}

// Starts `n` attempts on `account` in threads; each stores whether it was admitted and holds its
// turn until `go` is set.
struct Attempts {
  std::vector<std::thread> threads;
  std::vector<int> admitted;  // -1 while undecided
  std::atomic<bool> go{false};
  std::vector<int> order;     // indexes in the order their turns came
  std::mutex mu;

  void Start(GuessThrottle& t, const std::string& account, int n) {
    admitted.assign(n, -1);
    for (int i = 0; i < n; ++i) {
      const int waiting_before = t.waiting();
      threads.emplace_back([this, &t, account, i] {
        GuessThrottle::Turn turn = t.Enter(account, "");
        {
          std::lock_guard lock(mu);
          admitted[i] = turn.admitted();
          if (turn.admitted()) order.push_back(i);
        }
        while (turn.admitted() && !go) std::this_thread::sleep_for(1ms);
      });
      // One by one, so that the queue's order is known.
      ASSERT_TRUE(Eventually([&] { return Decided(i) || t.waiting() == waiting_before + 1; }));
    }
  }
  bool Decided(int i) {
    std::lock_guard lock(mu);
    return admitted[i] != -1;
  }
  void Finish() {
    go = true;
    for (auto& th : threads) th.join();
  }
};

TEST(GuessThrottle, OneAttemptPerAccountAtATimeWithABoundedQueue) {
  const struct {
    const char* name;
    int queue_per_account, max_waiting;
    int attempts;
    std::vector<int> admitted;  // 1 admitted in turn, 0 refused at once
  } cases[] = {
      {"the rest wait in order", 4, 16, 5, {1, 1, 1, 1, 1}},
      {"past the account's queue refused", 2, 16, 5, {1, 1, 1, 0, 0}},
      {"past the server's queue refused", 4, 1, 3, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    GuessThrottle t({c.queue_per_account, c.max_waiting, 10s});
    Attempts a;
    a.Start(t, "admin", c.attempts);
    // Only the first holds a turn; the refused ones are decided at once, the others wait.
    for (int i = 0; i < c.attempts; ++i) {
      EXPECT_EQ(a.Decided(i), i == 0 || c.admitted[i] == 0) << c.name << " attempt " << i;
    }
    EXPECT_TRUE(Admitted(t, "other", "")) << c.name;  // other accounts go on
    a.Finish();
    for (int i = 0; i < c.attempts; ++i) EXPECT_EQ(a.admitted[i], c.admitted[i]) << c.name << " attempt " << i;
    // Turns came first come, first served.
    for (size_t k = 1; k < a.order.size(); ++k) EXPECT_LT(a.order[k - 1], a.order[k]) << c.name;
    EXPECT_EQ(t.waiting(), 0) << c.name;
  }
}

TEST(GuessThrottle, AWaitingAttemptIsRefusedWhenItsTurnComesTooLateOrInsideAWindow) {
  FakeClock clock;
  GuessThrottle t({4, 16, 50ms}, clock.fn());
  {
    GuessThrottle::Turn held = t.Enter("admin", "");
    ASSERT_TRUE(held.admitted());
    EXPECT_FALSE(Admitted(t, "admin", ""));  // out of time behind the one being checked
  }
  GuessThrottle patient({4, 16, 10s}, clock.fn());
  for (int i = 0; i < 4; ++i) patient.Failed("admin", "");
  GuessThrottle::Turn held = patient.Enter("admin", "");
  ASSERT_TRUE(held.admitted());
  std::atomic<int> second{-1};
  std::thread waiter([&] { second = patient.Enter("admin", "").admitted(); });
  ASSERT_TRUE(Eventually([&] { return patient.waiting() == 1; }));
  patient.Failed("admin", "");  // the fifth failure: the waiter's turn falls inside the window
  held.Release();
  waiter.join();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(patient.waiting(), 0);
}

// Counts of other servers, scripted: refuses while `refuse` is set; records what it is told.
struct ScriptedShared : SharedGuessCounts {
  bool refuse = false;
  std::vector<std::string> calls;
  bool Admit(std::string_view account, std::string_view address) override {
    calls.push_back("admit " + std::string(account) + "/" + std::string(address));
    return !refuse;
  }
  void Failed(std::string_view account, std::string_view address) override {
    calls.push_back("failed " + std::string(account) + "/" + std::string(address));
  }
  void Succeeded(std::string_view account) override { calls.push_back("succeeded " + std::string(account)); }
};

TEST(GuessThrottle, SharedCountsRefuseTooAndHearEveryOutcome) {
  ScriptedShared shared;
  GuessThrottle t(&shared);
  {
    GuessThrottle::Turn turn = t.Enter("admin", "10.0.0.1");
    ASSERT_TRUE(turn.admitted());
    t.Failed("admin", "10.0.0.1");
  }
  // Another server's failures close the window here although this server counted only one; the
  // account's turn is given back, so the next attempt is not held up by the refused one.
  shared.refuse = true;
  EXPECT_FALSE(t.Enter("admin", "10.0.0.1").admitted());
  EXPECT_FALSE(t.Enter("admin", "").admitted());
  shared.refuse = false;
  {
    GuessThrottle::Turn turn = t.Enter("admin", "");
    ASSERT_TRUE(turn.admitted());
    t.Succeeded("admin");
  }
  EXPECT_EQ(t.waiting(), 0);
  EXPECT_EQ(shared.calls, (std::vector<std::string>{"admit admin/10.0.0.1", "failed admin/10.0.0.1",
                                                     "admit admin/10.0.0.1", "admit admin/", "admit admin/",
                                                     "succeeded admin"}));
  // Inside this server's own window the shared counts are not asked.
  for (int i = 0; i < GuessThrottle::kFreeFailures; ++i) t.Failed("", "10.0.0.2");
  shared.calls.clear();
  EXPECT_FALSE(t.Enter("guest", "10.0.0.2").admitted());
  EXPECT_TRUE(shared.calls.empty());
}

TEST(HashGate, CapsHashingAtOnceAndQueuesAFew) {
  const struct {
    const char* name;
    int slots, queue;
    int callers;
    int holding, waiting, refused;
  } cases[] = {
      {"one slot per core, a few waiting", 2, 2, 6, 2, 2, 2},
      {"no queue", 2, 0, 3, 2, 0, 1},
      {"under the cap", 4, 2, 3, 3, 0, 0},
  };
  for (const auto& c : cases) {
    HashGate gate(c.slots, c.queue, 10s);
    std::vector<HashGate::Slot> held;
    int refused = 0;
    std::vector<std::thread> waiters;
    std::atomic<int> waited_got{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < c.callers; ++i) {
      if (i < std::min(c.slots, c.callers)) {
        held.push_back(gate.Acquire());
        ASSERT_TRUE(held.back()) << c.name;
      } else if (i < c.slots + c.queue) {
        waiters.emplace_back([&] {
          HashGate::Slot s = gate.Acquire();
          if (s) ++waited_got;
          while (!go) std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(Eventually([&, i] { return gate.waiting() == i - c.slots + 1; })) << c.name;
      } else {
        refused += !gate.Acquire();
      }
    }
    EXPECT_EQ(int(held.size()), c.holding) << c.name;
    EXPECT_EQ(gate.waiting(), c.waiting) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
    EXPECT_EQ(waited_got, 0) << c.name;
    // Freed slots go to the waiters.
    held.clear();
    EXPECT_TRUE(Eventually([&] { return waited_got == c.waiting; })) << c.name;
    go = true;
    for (auto& w : waiters) w.join();
    EXPECT_TRUE(gate.Acquire()) << c.name;
  }
}

TEST(HashGate, AWaiterGivesUpAfterItsTime) {
  HashGate gate(1, 1, 30ms);
  HashGate::Slot held = gate.Acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.Acquire());
  EXPECT_EQ(gate.waiting(), 0);
  held = HashGate::Slot();
  EXPECT_TRUE(gate.Acquire());
}

}  // namespace
}  // namespace tw::auth
