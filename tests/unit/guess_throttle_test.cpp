// The guessing back-off: free attempts, then waits that double up to the cap, per account and
// per address, queued for parallel attempts, cleared by a success of the account only.
#include "auth/guess_throttle.h"

#include <gtest/gtest.h>

namespace tw::auth {
namespace {

using std::chrono::milliseconds;

TEST(GuessThrottle, DelayGrowsFromTheFifthFailureAndIsCapped) {
  EXPECT_EQ(GuessThrottle::DelayAfter(0), milliseconds(0));
  EXPECT_EQ(GuessThrottle::DelayAfter(4), milliseconds(0));
  EXPECT_EQ(GuessThrottle::DelayAfter(5), milliseconds(250));
  EXPECT_EQ(GuessThrottle::DelayAfter(6), milliseconds(500));
  EXPECT_EQ(GuessThrottle::DelayAfter(9), milliseconds(4000));
  EXPECT_EQ(GuessThrottle::DelayAfter(1000000), GuessThrottle::kMaxDelay);
}

TEST(GuessThrottle, AccountAndAddressAreCountedApart) {
  GuessThrottle t;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.Admit("admin", "10.0.0.1"), milliseconds(0));
    t.Failed("admin", "10.0.0.1");
  }
  EXPECT_EQ(t.Admit("admin", "10.0.0.1"), milliseconds(0));
  t.Failed("admin", "10.0.0.1");  // the fifth

  // The account is throttled from any address, the address for any account.
  EXPECT_GT(t.Admit("admin", "10.0.0.2"), milliseconds(200));
  EXPECT_GT(t.Admit("other", "10.0.0.1"), milliseconds(200));
  EXPECT_EQ(t.Admit("other", "10.0.0.2"), milliseconds(0));

  // Parallel attempts queue: each waits longer than the one before, never beyond the cap.
  milliseconds last = t.Admit("admin", "10.0.0.3");
  for (int i = 0; i < 40; ++i) {
    milliseconds next = t.Admit("admin", "10.0.0.3");
    EXPECT_GE(next, last);
    EXPECT_LE(next, GuessThrottle::kMaxDelay);
    last = next;
  }

  // A right password clears the account, not the address.
  t.Succeeded("admin");
  EXPECT_EQ(t.Admit("admin", "10.0.0.4"), milliseconds(0));
  EXPECT_GT(t.Admit("someone", "10.0.0.1"), milliseconds(0));
}

TEST(GuessThrottle, UnknownAccountsCountOnlyForTheAddressAndNoAddressOnlyForTheAccount) {
  GuessThrottle t;
  for (int i = 0; i < 5; ++i) t.Failed("", "10.0.0.9");
  EXPECT_GT(t.Admit("admin", "10.0.0.9"), milliseconds(0));
  EXPECT_EQ(t.Admit("admin", "10.0.0.8"), milliseconds(0));

  // A loopback peer comes without an address: only its accounts are counted.
  for (int i = 0; i < 5; ++i) t.Failed("", "");
  EXPECT_EQ(t.Admit("admin", ""), milliseconds(0));
  for (int i = 0; i < 5; ++i) t.Failed("admin", "");
  EXPECT_GT(t.Admit("admin", ""), milliseconds(0));
  EXPECT_EQ(t.Admit("other", ""), milliseconds(0));
}

}  // namespace
}  // namespace tw::auth
