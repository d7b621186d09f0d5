// The login back-off's failure counts shared through a PostgreSQL database: two servers' counts
// over one table (skipped without TIDEWELL_TEST_PG).
#include "auth/shared_guess_counts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "pg_test_util.h"
#include "store/sqlite_db.h"

namespace tw::auth {
namespace {

using store::testing::PgTestDb;

class SharedGuessCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.available()) GTEST_SKIP() << "TIDEWELL_TEST_PG is not set";
    for (auto& pool : pools_) {
      store::PoolOptions o;
      o.backend = store::Backend::kPostgres;
      o.dsn = db_.dsn();
      o.max_open = 4;
      pool = std::make_unique<store::Pool>(o);
    }
    ASSERT_TRUE(DbGuessCounts::Open(*pools_[0], &one_).ok());
    ASSERT_TRUE(DbGuessCounts::Open(*pools_[1], &two_).ok());  // the table exists: nothing to do
  }
  PgTestDb db_;
  std::unique_ptr<store::Pool> pools_[2];
  std::unique_ptr<DbGuessCounts> one_;
  std::unique_ptr<DbGuessCounts> two_;
};

TEST_F(SharedGuessCountsTest, FailuresOnOneServerThrottleTheOther) {
  for (int i = 0; i < GuessThrottle::kFreeFailures - 1; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? one_ : two_)->Admit("admin", "10.0.0.1"));
    (i % 2 == 0 ? one_ : two_)->Failed("admin", "10.0.0.1");
  }
  EXPECT_TRUE(two_->Admit("admin", "10.0.0.1"));  // four failures are free
  one_->Failed("admin", "10.0.0.1");
  // The fifth opens a window on both servers, for the account and for the address.
  struct Case {
    const char* account;
    const char* address;
    bool admitted;
  } cases[] = {
      {"admin", "", false}, {"", "10.0.0.1", false}, {"other", "10.0.0.1", false}, {"other", "10.0.0.2", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one_->Admit(c.account, c.address), c.admitted) << c.account << "/" << c.address;
    EXPECT_EQ(two_->Admit(c.account, c.address), c.admitted) << c.account << "/" << c.address;
  }
  // Once the window has passed one attempt is admitted, on whichever server comes first; it
  // starts the next window for both.
  std::this_thread::sleep_for(GuessThrottle::kFirstDelay + std::chrono::milliseconds(30));
  EXPECT_TRUE(two_->Admit("admin", ""));
  EXPECT_FALSE(one_->Admit("admin", ""));
  // A success clears the account everywhere, not the address.
  one_->Succeeded("admin");
  EXPECT_TRUE(two_->Admit("admin", ""));
  EXPECT_TRUE(two_->Admit("", "10.0.0.1"));   // its window has passed too: one attempt
  EXPECT_FALSE(one_->Admit("", "10.0.0.1"));  // still throttled: that attempt started the next
}

}  // namespace
}  // namespace tw::auth
