/*
 * Runs the shared Pool, Conn, Stmt and Transaction types against PostgreSQL and checks that
 * callers see the behaviour they know from SQLite. SQL written for SQLite is translated on the way
 * in, and errors come back as Status text that carries the SQLSTATE. The translation and busy
 * tests are pure text checks; the others take a pool from the fixture's options, lease connections
 * from it and skip when no cluster is given. Several of them depend on when a lease or transaction
 * ends, so scopes and declaration order matter.
 */
#include "store/pg_db.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "pg_test_util.h"
#include "store/sqlite_db.h"

namespace tw::store {
namespace {

using testing::PgTestDb;

// Parameters are numbered from $1 in order of appearance, and a question mark inside a literal, a
// quoted name or a comment is copied as it is. The time keyword counts in either case but just as
// a whole word, so current_timestamps stays. An unterminated literal runs to the end of the text,
// and its question mark is no parameter.
TEST(PgTranslateSql, NumbersParametersAndWritesTheTimeOutsideLiteralsNamesAndComments) {
  // The parentheses keep the expression a single operand wherever the keyword stood.
  const std::string now = "(" + std::string(pg::kNowExpr) + ")";
  struct Case {
    const char* sql;
    std::string want;
    int params;
  } cases[] = {
      {"select a from t where b=? and c=?", "select a from t where b=$1 and c=$2", 2},
      {"select '?', 'it''s ?', \"odd?name\" from t where x=?", "select '?', 'it''s ?', \"odd?name\" from t where x=$1", 1},
      {"select 1 -- why?\nwhere y=? /* or ? */", "select 1 -- why?\nwhere y=$1 /* or ? */", 1},
      {"update t set ts=CURRENT_TIMESTAMP, m=current_timestamp where id=?",
       "update t set ts=" + now + ", m=" + now + " where id=$1", 1},
      {"select current_timestamps, my_current_timestamp, 'current_timestamp' from t",
       "select current_timestamps, my_current_timestamp, 'current_timestamp' from t", 0},
      {"select 'unterminated ?", "select 'unterminated ?", 0},
  };
  for (const Case& c : cases) {
    // Starts at -1, so a call that never sets the count fails even where 0 is expected.
    int params = -1;
    EXPECT_EQ(pg::TranslateSql(c.sql, &params), c.want) << c.sql;
    EXPECT_EQ(params, c.params) << c.sql;
  }
}

TEST(PgIsBusy, RetryableStatesOnly) {
  struct Case {
    const char* message;
    bool busy;
  } cases[] = {
      {"could not serialize access due to concurrent update (SQLSTATE 40001)", true},
      {"deadlock detected (SQLSTATE 40P01)", true},
      {"canceling statement due to lock timeout (SQLSTATE 55P03)", true},
      {"relation \"t\" does not exist (SQLSTATE 42P01)", false},
      {"duplicate key value violates unique constraint (SQLSTATE 23505)", false},
      {"a message that names (SQLSTATE 4000", false},
  };
  // The status is built from the message alone, so the state has to be found in its text. The last
  // case has a code cut short, which must not count.
  for (const Case& c : cases) EXPECT_EQ(IsBusy(Status::Error(c.message)), c.busy) << c.message;
}

class PgDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.available()) GTEST_SKIP() << "TIDEWELL_TEST_PG is not set";
  }
  PoolOptions Options() const {
    PoolOptions o;
    o.backend = Backend::kPostgres;
    o.dsn = db_.dsn();
    o.max_idle = 2;
    o.max_open = 4;
    return o;
  }
  static int64_t Count(const Conn& conn, const char* sql) {
    int64_t n = -1;
    // A failed query leaves -1 behind, which no count can equal.
    Status st = conn.QueryInt(sql, &n);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return n;
  }
  PgTestDb db_;
};

TEST_F(PgDbTest, BoundValuesComeBackAsTheyWereBound) {
  Pool pool(Options());
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  ASSERT_TRUE(conn.ExecScript("create table t(a text, b bigint, c double precision, d bytea, e text, f text, "
                              "g boolean, h numeric(6,2))")
                  .ok());
  // Quote, semicolon, question mark and comment start would all change the statement if the value
  // were pasted into the SQL instead of being bound.
  const std::string sqlish = "x'); drop table t; --?";
  // The length is given because the first byte is zero and would end a C string at once.
  std::string blob("\0\1\2\3\xff", 5);
  ASSERT_TRUE(conn.Exec("insert into t values(?,?,?,?,?,?,?,?)", sqlish, int64_t{1} << 40, 0.7, Blob{blob},
                        nullptr, std::string(), true, 100.0)
                  .ok());
  Stmt row;
  bool found = false;
  ASSERT_TRUE(conn.QueryRow("select a, b, c, d, e, f, f is null, g, h from t", &row, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(row.Text(0), sqlish);
  EXPECT_EQ(row.Int(1), int64_t{1} << 40);
  EXPECT_EQ(row.Double(2), 0.7);
  EXPECT_EQ(row.BlobValue(3), blob);
  EXPECT_EQ(row.BlobView(3), blob);
  EXPECT_TRUE(row.IsNull(4));
  // Column 6 is the expression "f is null", so 0 means that f arrived as a value.
  EXPECT_EQ(row.Int(6), 0) << "empty text must not turn into NULL";
  EXPECT_EQ(row.Int(7), 1);
  // The numeric(6,2) column holds 100.00, and Int has to cope with the decimals.
  EXPECT_EQ(row.Int(8), 100);
  EXPECT_EQ(row.Double(8), 100.0);

  // A statement runs again with new bindings after Exec, as on SQLite.
  Stmt ins;
  ASSERT_TRUE(conn.Prepare("insert into t(b) values(?)", &ins).ok());
  int64_t changed = 0;
  // Parameters count from 1, while columns of a row count from 0. The changed count belongs to the
  // latest run, so it is 1 after three inserts.
  for (int64_t v : {1, 2, 3}) ASSERT_TRUE(ins.Bind(1, v).Exec(&changed).ok());
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(conn.Exec("update t set e='x' where b < ?", 10).ok());
  // Rows 1, 2 and 3 lie below 10; the first row, with 2 to the power 40, does not.
  EXPECT_EQ(conn.changes(), 3);

  EXPECT_FALSE(conn.Exec("insert into nowhere values(1)").ok());
  // PostgreSQL text cannot hold a zero byte, so the value has to be refused rather than cut to
  // "nul".
  EXPECT_FALSE(conn.Exec("insert into t(a) values(?)", std::string("nul\0inside", 10)).ok());
  int64_t n = 0;
  EXPECT_FALSE(conn.QueryInt("select b from t where false", &n).ok()) << "no row is an error for QueryInt";
  EXPECT_FALSE(conn.Exec("select 1; select 2").ok()) << "one statement at a time";
}

TEST_F(PgDbTest, CurrentTimestampIsSqlitesText) {
  Pool pool(Options());
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  // The keyword is tested in two places: here as a column default inside a script, and below in a
  // query. Both must give 19 characters with no fraction and no time zone.
  ASSERT_TRUE(conn.ExecScript("create table t(id int, ts text default current_timestamp)").ok());
  ASSERT_TRUE(conn.Exec("insert into t(id) values(1)").ok());
  Stmt row;
  bool found = false;
  ASSERT_TRUE(conn.QueryRow("select ts, CURRENT_TIMESTAMP from t", &row, &found).ok());
  ASSERT_TRUE(found);
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(row.Text(0), form)) << row.Text(0);
  EXPECT_TRUE(std::regex_match(row.Text(1), form)) << row.Text(1);
}

TEST_F(PgDbTest, TransactionsCommitOrRollBackOnEveryPath) {
  Pool pool(Options());
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  // The primary key is what later makes the second insert of 2 fail inside a transaction.
  ASSERT_TRUE(conn.ExecScript("create table t(x int primary key)").ok());
  {
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(conn.Exec("insert into t values(1)").ok());
  }  // dropped without commit
  EXPECT_EQ(Count(conn, "select count(*) from t"), 0);
  {
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(conn.Exec("insert into t values(2)").ok());
    ASSERT_TRUE(tx.Commit().ok());
  }
  EXPECT_EQ(Count(conn, "select count(*) from t"), 1);
  {
    // A failed statement spoils the transaction: its commit fails and keeps nothing.
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(conn.Exec("insert into t values(3)").ok());
    EXPECT_FALSE(conn.Exec("insert into t values(2)").ok());
    // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error of its own,
    // so Commit has to notice that and report it.
    EXPECT_FALSE(tx.Commit().ok());
    EXPECT_FALSE(tx.active());
  }
  EXPECT_EQ(Count(conn, "select count(*) from t"), 1);

  // A lease that ends inside a transaction is rolled back before the next caller gets it.
  ASSERT_TRUE(conn.ExecScript("BEGIN; insert into t values(4);").ok());
  // Assigning an empty Conn ends the lease. The BEGIN went through as a script, so no Transaction
  // object is there to undo it.
  conn = Conn();
  Conn again;
  ASSERT_TRUE(pool.Acquire(&again).ok());
  // Row 2 alone is left; a transaction still open on this connection would show row 4 as well and
  // count 2.
  EXPECT_EQ(Count(again, "select count(*) from t"), 1);
  Transaction tx;
  EXPECT_TRUE(Transaction::Begin(again, &tx).ok()) << "connection came back inside a transaction";
}

TEST_F(PgDbTest, WritersQueueOnTheWriteLockAndGiveUpAfterTheTimeout) {
  PoolOptions o = Options();
  o.busy_timeout_ms = 100;
  Pool pool(o);
  Pool other(o);  // another server on the same database
  // Pools come first, then leases, then transactions. Destruction runs the other way, so a
  // transaction still has its connection if an assertion ends the test early.
  Conn first, second, reader;
  ASSERT_TRUE(pool.Acquire(&first).ok());
  ASSERT_TRUE(other.Acquire(&second).ok());
  ASSERT_TRUE(other.Acquire(&reader).ok());
  ASSERT_TRUE(first.ExecScript("create table t(x int)").ok());
  Transaction holding;
  ASSERT_TRUE(Transaction::Begin(first, &holding).ok());
  ASSERT_TRUE(first.Exec("insert into t values(1)").ok());
  Transaction waiting;
  // The first connection holds the write lock, so this waits out the 100 ms and returns a busy
  // error, leaving the transaction object free for another try.
  Status st = Transaction::Begin(second, &waiting);
  EXPECT_TRUE(IsBusy(st)) << st.message();
  EXPECT_FALSE(waiting.active());
  EXPECT_EQ(Count(reader, "select count(*) from t"), 0) << "readers are not held up";
  ASSERT_TRUE(holding.Commit().ok());
  ASSERT_TRUE(Transaction::Begin(second, &waiting).ok());
  ASSERT_TRUE(waiting.Commit().ok());
  EXPECT_EQ(Count(reader, "select count(*) from t"), 1);
  EXPECT_FALSE(IsBusy(second.Exec("insert into missing values(1)")));
}

TEST_F(PgDbTest, ALostConnectionIsClosedAndReplaced) {
  Pool pool(Options());
  int64_t pid = 0;
  {
    Conn conn;
    ASSERT_TRUE(pool.Acquire(&conn).ok());
    ASSERT_TRUE(conn.QueryInt("select pg_backend_pid()", &pid).ok());
    Conn killer;
    // Leased while conn is still out, so it must be a different connection and does not end
    // itself.
    ASSERT_TRUE(pool.Acquire(&killer).ok());
    int64_t killed = 0;
    // The cast is needed because the pid is bound as a 64-bit value and the function takes an
    // integer. Counting its row gives QueryInt a number instead of a boolean.
    ASSERT_TRUE(killer.QueryInt("select count(*) from (select pg_terminate_backend(?::int)) k", &killed, pid).ok());
    int64_t n = 0;
    EXPECT_FALSE(conn.QueryInt("select 1", &n).ok());
  }
  // Up to 2 idle connections may be kept, so the limit alone would have let both stay.
  EXPECT_EQ(pool.idle_count(), 1) << "the broken connection is not kept";
  EXPECT_TRUE(pool.Ping().ok());
  EXPECT_EQ(pool.open_count(), 1);
}

TEST_F(PgDbTest, PingFailsForAServerThatIsNotThere) {
  PoolOptions o = Options();
  o.dsn = "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2";
  Pool pool(o);
  Status st = pool.Ping();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("postgresql connect"), std::string::npos) << st.message();
  // A failed connect must not stay in the count, or repeated failures would use up max_open.
  EXPECT_EQ(pool.open_count(), 0);
}

}  // namespace
}  // namespace tw::store
