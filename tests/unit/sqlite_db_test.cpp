/*
 * Runs the connection pool, statements and transactions against a real SQLite file. Each test
 * takes its settings from Options(), builds a Pool on them and, but for the ping test, leases
 * connections with Acquire; a lease ends when its Conn is destroyed or overwritten. The
 * connections of a pool share one file, so a table made on one is seen by the others, and so are
 * their locks.
 */
#include "store/sqlite_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store_test_util.h"

namespace tw::store {
namespace {

using testing::TempDir;
using testing::CountRows;

// Pools are locals of the test bodies, so they are gone before dir_ removes the folder with the
// database.
class SqliteDbTest : public ::testing::Test {
 protected:
  PoolOptions Options(int max_idle = kMaxIdleConns, int max_open = kMaxOpenConns) {
    PoolOptions o;
    o.path = dir_.File("t.db");
    o.max_idle = max_idle;
    o.max_open = max_open;
    return o;
  }
  TempDir dir_;
};

TEST_F(SqliteDbTest, BoundValuesAreStoredVerbatim) {
  Pool pool(Options());
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  ASSERT_TRUE(conn.ExecScript("create table t(a, b, c, d, e, f)").ok());
  const std::string sqlish = "x'); drop table t; --";
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  const std::string blob("\0\1\2\3", 4);
  ASSERT_TRUE(conn.Exec("insert into t values(?,?,?,?,?,?)", sqlish, int64_t{1} << 40, 0.7, Blob{blob},
                        nullptr, std::string())
                  .ok());
  Stmt row;
  bool found = false;
  // The columns have no declared type, so SQLite keeps each value in the type it was bound with
  // and typeof(f) tells empty text from NULL.
  ASSERT_TRUE(conn.QueryRow("select a, b, c, d, e, f, typeof(f) from t", &row, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(row.Text(0), sqlish);
  EXPECT_EQ(row.Int(1), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row.Double(2), 0.7);
  EXPECT_EQ(row.BlobValue(3), blob);
  EXPECT_TRUE(row.IsNull(4));
  EXPECT_EQ(row.Text(6), "text") << "empty text must not turn into NULL";

  EXPECT_FALSE(conn.Exec("insert into nowhere values(1)").ok());
  int64_t n = 0;
  EXPECT_FALSE(conn.QueryInt("select a from t where 0", &n).ok()) << "no row is an error for QueryInt";
}

TEST_F(SqliteDbTest, PrepareTakesExactlyOneStatement) {
  Pool pool(Options());
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  ASSERT_TRUE(conn.ExecScript("create table t(a)").ok());
  // After the first statement only white space, comments and further semicolons may follow; a
  // second statement is refused whether or not it would parse.
  const struct {
    const char* sql;
    bool ok;
  } cases[] = {
      {"insert into t values(1)", true},
      {"insert into t values(1);", true},
      {"insert into t values(1) ; \n -- done\n /* c */ ;", true},
      {"insert into t values(1); insert into t values(2)", false},
      {"insert into t values(1); drop table t", false},
      {"insert into t values(1); not sql at all", false},
      {"", false},
      {" ; -- nothing", false},
  };
  for (const auto& c : cases) {
    // A new handle for each case, so valid() cannot be left over from the one before. Accepted
    // inserts are only prepared, never run, and so add no row either.
    Stmt stmt;
    Status st = conn.Prepare(c.sql, &stmt);
    EXPECT_EQ(st.ok(), c.ok) << c.sql << ": " << st.message();
    EXPECT_EQ(stmt.valid(), c.ok) << c.sql;
  }
  // Nothing of a refused text ran: the table is there and empty.
  EXPECT_EQ(CountRows(conn, "select count(*) from t"), 0);
}

TEST_F(SqliteDbTest, TransactionsCommitOrRollBackOnEveryPath) {
  Pool pool(Options());
  {
    // This lease ends with the block; the helper then takes its own and expects t to exist and be
    // empty.
    Conn conn;
    ASSERT_TRUE(pool.Acquire(&conn).ok());
    ASSERT_TRUE(conn.ExecScript("create table t(x)").ok());
  }
  testing::ExpectTransactionsCommitOrRollBack(pool);
}

TEST_F(SqliteDbTest, PoolKeepsItsLimits) {
  Pool pool(Options(/*max_idle=*/1, /*max_open=*/2));
  Conn a, b;
  ASSERT_TRUE(pool.Acquire(&a).ok());
  ASSERT_TRUE(pool.Acquire(&b).ok());
  EXPECT_EQ(pool.open_count(), 2);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Conn c;
    EXPECT_TRUE(pool.Acquire(&c).ok());
    got = true;
  });
  // Gives the waiter time to reach Acquire, which has to block while a and b hold both
  // connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got) << "a third connection was opened beyond max_open";
  // Giving a back is what lets the waiter go on; joining first would hang, since b is still held.
  a = Conn();
  waiter.join();
  EXPECT_TRUE(got);

  // The waiter's connection is idle again by now, so b would be the second idle one and is closed:
  // one idle, one open.
  b = Conn();
  EXPECT_EQ(pool.idle_count(), 1);
  EXPECT_EQ(pool.open_count(), 1) << "connections beyond max_idle are closed when returned";
}

TEST_F(SqliteDbTest, TrimIdleClosesAllButTheKeptConnectionsAndLeavesLeasesAlone) {
  Pool pool(Options());
  {
    // All four are held at once to make the pool open four connections; leaving the block makes
    // them idle.
    Conn a, b, c, d;
    for (Conn* conn : {&a, &b, &c, &d}) ASSERT_TRUE(pool.Acquire(conn).ok());
    ASSERT_TRUE(a.ExecScript("create table t(x); insert into t values(1)").ok());
  }
  Conn leased;
  ASSERT_TRUE(pool.Acquire(&leased).ok());
  EXPECT_EQ(pool.open_count(), 4);
  EXPECT_EQ(pool.idle_count(), 3);
  for (int keep : {5, 1, -1}) {  // more than idle changes nothing; below zero keeps none
    pool.TrimIdle(keep);
    // The trims add up, so keep falls from 5 to 1 to -1: idle goes 3, 1, 0 and open, with the
    // lease, 4, 2, 1.
    const int idle = std::min(3, std::max(keep, 0));
    EXPECT_EQ(pool.idle_count(), idle) << keep;
    EXPECT_EQ(pool.open_count(), 1 + idle) << keep;
  }
  EXPECT_EQ(CountRows(leased, "select count(*) from t"), 1);  // the lease still works
  Conn fresh;
  ASSERT_TRUE(pool.Acquire(&fresh).ok());  // and a new connection opens as usual
  EXPECT_EQ(CountRows(fresh, "select count(*) from t"), 1);
  EXPECT_EQ(pool.open_count(), 2);
}

TEST_F(SqliteDbTest, WriterWaitsForTheBusyTimeoutThenFails) {
  PoolOptions o = Options();
  o.busy_timeout_ms = 100;
  Pool pool(o);
  Conn first, second;
  ASSERT_TRUE(pool.Acquire(&first).ok());
  ASSERT_TRUE(pool.Acquire(&second).ok());
  ASSERT_TRUE(first.ExecScript("create table t(x)").ok());
  Transaction holding;
  // Begin takes the write lock at once: nothing is written under it, yet both the insert and the
  // Begin on the other connection are busy.
  ASSERT_TRUE(Transaction::Begin(first, &holding).ok());
  Status st = second.Exec("insert into t values(1)");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("database is locked"), std::string::npos) << st.message();
  EXPECT_TRUE(IsBusy(st));
  Transaction waiting;
  EXPECT_TRUE(IsBusy(Transaction::Begin(second, &waiting)));
  ASSERT_TRUE(holding.Commit().ok());
  EXPECT_TRUE(second.Exec("insert into t values(1)").ok());
  // Other failures are not worth another try.
  EXPECT_FALSE(IsBusy(second.Exec("insert into missing values(1)")));
  EXPECT_FALSE(IsBusy(Status::OK()));
}

TEST_F(SqliteDbTest, PingRefusesAFileThatIsNotADatabase) {
  // Has to be the name Options() uses, and the text has to be written before the pool opens the
  // file.
  std::string path = dir_.File("t.db");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("this is not an SQLite database file, just some text that fills the header...........", f);
  fclose(f);
  Pool pool(Options());
  // SQLite opens a file without reading it, so Ping has to touch the contents to notice.
  EXPECT_FALSE(pool.Ping().ok());
}

}  // namespace
}  // namespace tw::store
