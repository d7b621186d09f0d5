// Helpers shared by the store tests: a fresh temporary folder per test, and the transaction
// paths every backend keeps.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/sqlite_db.h"

namespace tw::store::testing {

// Makes an empty folder for one test and removes it afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("tidewell-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline int64_t CountRows(const Conn& conn, const char* sql) {
  int64_t n = -1;
  Status st = conn.QueryInt(sql, &n);
  EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  return n;
}

// On a fresh table t(x) of `pool`'s database, which the caller has made: a transaction dropped
// without a commit keeps nothing, a committed one keeps its row (x = 2), and a lease given back
// inside a transaction is rolled back before the next caller gets the connection.
inline void ExpectTransactionsCommitOrRollBack(Pool& pool) {
  Conn conn;
  ASSERT_TRUE(pool.Acquire(&conn).ok());
  {
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(conn.Exec("insert into t values(1)").ok());
  }  // dropped without commit
  EXPECT_EQ(CountRows(conn, "select count(*) from t"), 0);
  {
    Transaction tx;
    ASSERT_TRUE(Transaction::Begin(conn, &tx).ok());
    ASSERT_TRUE(conn.Exec("insert into t values(2)").ok());
    ASSERT_TRUE(tx.Commit().ok());
  }
  EXPECT_EQ(CountRows(conn, "select count(*) from t"), 1);

  ASSERT_TRUE(conn.ExecScript("BEGIN; insert into t values(3);").ok());
  conn = Conn();
  Conn again;
  ASSERT_TRUE(pool.Acquire(&again).ok());
  EXPECT_EQ(CountRows(again, "select count(*) from t"), 1);
  Transaction tx;
  EXPECT_TRUE(Transaction::Begin(again, &tx).ok()) << "connection came back inside a transaction";
}

}  // namespace tw::store::testing
