/*
 * Covers how servers sharing a PostgreSQL database tell each other what changed. A feed announces
 * a change on a connection, tagged with the origin of its server, and a listener on its own thread
 * hands the changes of other origins to callbacks, or asks for a catch-up after its connection was
 * lost. The payload and no-op tests run anywhere; the listener tests need a test database and are
 * skipped without one. In those, Connect comes before Start, since notices count from the moment
 * Connect succeeded.
 */
#include "store/change_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_test_util.h"
#include "store/sqlite_db.h"

namespace tw::store {
namespace {

using testing::PgTestDb;

TEST(ChangeNotice, PayloadCarriesTheOriginAndWhatChanged) {
  struct Case {
    std::string payload;
    bool ok;
    std::string origin;
    std::string what;
  } cases[] = {
      {NoticePayload("3", "kn:add:12"), true, "3", "kn:add:12"},
      {NoticePayload("17", "udw"), true, "17", "udw"},
      {"3 person:10000", true, "3", "person:10000"},
      {"nospace", false, "", ""},
      {" udw", false, "", ""},
  };
  // The payload splits at its space into origin and change, so "3 person:10000" gives "3" and
  // "person:10000". No space, or nothing before it, is refused.
  for (const Case& c : cases) {
    std::string_view origin;
    std::string_view what;
    ASSERT_EQ(ParseNotice(c.payload, &origin, &what), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(origin, c.origin);
    EXPECT_EQ(what, c.what);
  }
}

TEST(ChangeFeed, AnnouncesNothingOnSqliteOrWhenOff) {
  PoolOptions o;
  o.path = ":memory:";
  Pool pool(o);
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  // Three ways to be switched off, all of which report success: a feed without an origin, a feed
  // with one on a SQLite connection, and a null feed passed to the free function. Callers need no
  // check of their own.
  EXPECT_TRUE(ChangeFeed().Announce(conn, "udw").ok());
  EXPECT_TRUE(ChangeFeed("1").Announce(conn, "udw").ok());
  EXPECT_TRUE(Announce(nullptr, conn, "udw").ok());
}

// What a listener was handed, waited for with a deadline.
class Received {
 public:
  // The callbacks run on the listener's thread and capture this, hence the lock, and hence the
  // rule that a Received is declared before its listener so that it is destroyed after it.
  ChangeListener::Handlers Handlers() {
    return {[this](std::string_view what) {
              std::lock_guard<std::mutex> lock(mu_);
              notices_.emplace_back(what);
              cv_.notify_all();
            },
            [this] {
              std::lock_guard<std::mutex> lock(mu_);
              ++catch_ups_;
              cv_.notify_all();
            }};
  }
  // Waits until `n` notices arrived; returns them.
  std::vector<std::string> WaitNotices(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers notices that arrived before the wait began. After 10 s the call returns
    // what there is, so a missing notice shows as a failed comparison and not as a hang.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return notices_.size() >= n; });
    return notices_;
  }
  // Waiting for 0 is satisfied at once, which makes WaitCatchUps(0) a plain read of the current
  // count.
  int WaitCatchUps(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return catch_ups_ >= n; });
    return catch_ups_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notices_;
  int catch_ups_ = 0;
};

class ChangeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees the null pool_.
    if (!db_.available()) GTEST_SKIP() << "TIDEWELL_TEST_PG is not set";
    PoolOptions o;
    o.backend = Backend::kPostgres;
    o.dsn = db_.dsn();
    o.max_open = 4;
    pool_ = std::make_unique<Pool>(o);
  }
  // Announces `what` as server `origin` in a transaction that commits or rolls back.
  void AnnounceAs(const std::string& origin, const std::string& what, bool commit) {
    // PostgreSQL delivers a notice when its transaction commits and drops it on rollback, so the
    // commit flag decides whether a listener can see this one.
    Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(ChangeFeed(origin).Announce(conn, what).ok());
    if (commit) {
      ASSERT_TRUE(tx.Commit().ok());
    } else {
      ASSERT_TRUE(tx.Rollback().ok());
    }
  }
  PgTestDb db_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(ChangeListenerTest, AppliesCommittedNoticesOfOtherServersInOrder) {
  Received got;
  ChangeListener listener(db_.dsn(), "2", got.Handlers());
  ASSERT_TRUE(listener.Connect().ok());
  // Committed before the thread runs, after Connect: kept for it.
  AnnounceAs("1", "kn:add:5", true);
  listener.Start();
  AnnounceAs("1", "udw", false);     // rolled back: never delivered
  AnnounceAs("2", "ds", true);       // its own: skipped
  AnnounceAs("1", "kn:del:5", true);
  AnnounceAs("3", "person:10000", true);
  // The rolled-back notice and the listener's own one were sent before the last two expected here,
  // so if either got through it would stand among them and break the comparison.
  EXPECT_EQ(got.WaitNotices(3), (std::vector<std::string>{"kn:add:5", "kn:del:5", "person:10000"}));
  listener.Stop();
  EXPECT_EQ(got.WaitCatchUps(0), 0);  // no connection was lost
  EXPECT_EQ(listener.reconnects(), 0u);
}

TEST_F(ChangeListenerTest, CatchesUpAfterALostConnectionAndListensAgain) {
  Received got;
  ChangeListener listener(db_.dsn(), "2", got.Handlers(), {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  ASSERT_TRUE(listener.Connect().ok());
  listener.Start();
  {
    Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    int64_t killed = 0;
    // Ends the listener's session by looking for a last statement that begins with "listen". This
    // query begins with "select", so it does not match itself, and the count of 1 confirms that
    // nothing else was hit.
    ASSERT_TRUE(conn.QueryInt("select count(pg_terminate_backend(pid)) from pg_stat_activity "
                              "where datname = current_database() and query ilike 'listen%'",
                              &killed)
                    .ok());
    ASSERT_EQ(killed, 1);
  }
  // The catch-up has to come before the next announcement, because PostgreSQL does not keep
  // notices for a session that is not listening.
  ASSERT_EQ(got.WaitCatchUps(1), 1);
  EXPECT_EQ(listener.reconnects(), 1u);
  AnnounceAs("1", "retrieval", true);
  EXPECT_EQ(got.WaitNotices(1), std::vector<std::string>{"retrieval"});
}

TEST_F(ChangeListenerTest, KeepsTryingWhileTheDatabaseCannotBeReachedAndStopsPromptly) {
  Received got;
  // Nothing listens on port 1: every attempt fails; Stop must not wait out the back-off.
  ChangeListener listener("host=127.0.0.1 port=1 connect_timeout=1", "2", got.Handlers(),
                          {std::chrono::milliseconds(50), std::chrono::seconds(30)});
  EXPECT_FALSE(listener.Connect().ok());
  listener.Start();
  // Gives the thread time to fail and start waiting. The back-off may grow to 30 s, so a Stop that
  // slept it out could overrun the 2 s bound below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  listener.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // No connection was ever made, so there was none to catch up from.
  EXPECT_EQ(got.WaitCatchUps(0), 0);
}

}  // namespace
}  // namespace tw::store
