/*
 * Copies a small SQLite file into a fresh PostgreSQL database and checks either that every value
 * arrives or that a refused copy leaves nothing behind. The fixture writes the source through
 * short-lived pools, runs the migration with its own options, and reads the result through a
 * separate target pool. A test fills the source first, then migrates, then looks at the target,
 * because the copy takes the file as it stands at that moment. Without a PostgreSQL cluster the
 * tests skip.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pg_test_util.h"
#include "store/sqlite_db.h"
#include "store_test_util.h"

namespace tw::store {
namespace {

using testing::PgTestDb;
using testing::TempDir;

constexpr char kSysInfo[] = "create table sysinfo (\"dbid\" bigint, \"isFinish\" boolean DEFAULT false)";
// The same text creates the source table and describes it to the migration. AUTOINCREMENT inside
// the key clause is SQLite syntax that PostgreSQL rejects, so the target table cannot be made from
// this text unchanged.
constexpr char kThings[] = R"(CREATE TABLE "things" (
	"id"	integer NOT NULL,
	"ratio"	float,
	"big"	bigint,
	"name"	varchar(64) DEFAULT '',
	"data"	bytea,
	"flag"	bool DEFAULT false,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// Members are public because the case lambdas below reach them through a MigrateTest pointer.
// TEST_F bodies are derived classes, and C++ does not allow protected access through a pointer to
// the base.
class MigrateTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!pg_.available()) GTEST_SKIP() << "TIDEWELL_TEST_PG is not set";
    options_.sqlite_path = dir_.File("tidewell.db");
    options_.postgres_dsn = pg_.dsn();
    options_.tables = {{"sysinfo", "", kSysInfo, nullptr}, {"things", "", kThings, nullptr}};
    Source(kSysInfo);
    Source(kThings);
    // The 1 in isFinish marks the file as complete. With 0 the migration refuses it, as one of the
    // failure cases shows.
    Source("insert into sysinfo values (7, 1)");
  }

  // Runs SQL on the SQLite file.
  void Source(const std::string& sql) {
    // The pool lives for this one call, so the connection to the file is released before the
    // migration opens it.
    Pool pool(PoolOptions{options_.sqlite_path});
    Conn conn;
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the source
    // as it is.
    ASSERT_TRUE(pool.Acquire(&conn).ok());
    Status st = conn.ExecScript(sql.c_str());
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }

  Status Migrate() {
    std::ostringstream out;
    // Cleared before the run, so a failed migration cannot show the table counts of an earlier
    // one.
    copied_.clear();
    Status st = MigrateToPostgres(options_, out, &copied_);
    printed_ = out.str();
    return st;
  }

  Conn Target() {
    // The pool is made on first use and kept, since the leases handed out by this method need it
    // to outlive them.
    if (!target_) {
      PoolOptions o;
      o.backend = Backend::kPostgres;
      o.dsn = pg_.dsn();
      target_ = std::make_unique<Pool>(o);
    }
    Conn conn;
    EXPECT_TRUE(target_->Acquire(&conn).ok());
    return conn;
  }

  int64_t TargetTables() {
    // Starts at -1, so a query that fails cannot pass for an empty database.
    int64_t n = -1;
    EXPECT_TRUE(Target().QueryInt("select count(*) from information_schema.tables where table_schema=current_schema()",
                                  &n).ok());
    return n;
  }

  // Declared before target_ and therefore destroyed after it, so the test's own pool is gone by
  // the time the database is dropped.
  PgTestDb pg_;
  TempDir dir_;
  MigrateOptions options_;
  std::vector<MigratedTable> copied_;
  std::string printed_;
  std::unique_ptr<Pool> target_;
};

TEST_F(MigrateTest, ValuesArriveExactlyAndKeysContinue) {
  // The values sit at the edges of their types: 0.1 + 0.2 is 0.30000000000000004 as a double and
  // shows any rounding to fewer digits, and the two big values are the ends of the 64-bit range.
  // Row 12 holds nulls where row 9 holds empty values, so mixing up the two is noticed.
  Source(
      "insert into things(id, ratio, big, name, data, flag) values "
      "(3, 0.1 + 0.2, 9223372036854775807, '中文 ''quoted'' \"x\"', x'00ff10', 1),"
      "(9, null, -9223372036854775808, '', x'', 0),"
      "(12, 1e-300, 0, null, null, null)");
  Status st = Migrate();
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(copied_.size(), 2u);
  // Results come in the order of options_.tables, where things is second.
  EXPECT_EQ(copied_[1].name, "things");
  EXPECT_EQ(copied_[1].sqlite_rows, 3);
  EXPECT_EQ(copied_[1].postgres_rows, 3);
  // Matches the padding of the printed report too, so a change to its column widths has to be made
  // here as well.
  EXPECT_NE(printed_.find("things                           3           3"), std::string::npos) << printed_;

  Conn conn = Target();
  Stmt q;
  ASSERT_TRUE(conn.Prepare("select id, ratio, big, name, data, flag from things order by id", &q).ok());
  struct Row {
    int64_t id;
    bool ratio_null;
    double ratio;
    int64_t big;
    bool name_null;
    std::string name;
    bool data_null;
    std::string data;
    bool flag_null;
    int64_t flag;
  };
  const std::vector<Row> want = {
      {3, false, 0.1 + 0.2, std::numeric_limits<int64_t>::max(), false, "中文 'quoted' \"x\"", false,
       std::string("\x00\xff\x10", 3), false, 1},
      {9, true, 0, std::numeric_limits<int64_t>::min(), false, "", false, "", false, 0},
      {12, false, 1e-300, 0, true, "", true, "", true, 0},
  };
  for (const Row& w : want) {
    bool row = false;
    ASSERT_TRUE(q.Step(&row).ok() && row);
    EXPECT_EQ(q.Int(0), w.id);
    EXPECT_EQ(q.IsNull(1), w.ratio_null) << w.id;
    if (!w.ratio_null) {
      EXPECT_EQ(q.Double(1), w.ratio) << w.id;  // bit for bit
    }
    EXPECT_EQ(q.Int(2), w.big) << w.id;
    // A null column is expected to read as empty or 0 below, so the null flag needs its own check
    // to tell the two apart.
    EXPECT_EQ(q.IsNull(3), w.name_null) << w.id;
    EXPECT_EQ(q.Text(3), w.name) << w.id;
    EXPECT_EQ(q.IsNull(4), w.data_null) << w.id;
    EXPECT_EQ(q.BlobValue(4), w.data) << w.id;
    EXPECT_EQ(q.IsNull(5), w.flag_null) << w.id;
    EXPECT_EQ(q.Int(5), w.flag) << w.id;
  }
  // The identity sequence continues after the largest copied key.
  int64_t next = 0;
  // The largest copied key is 12, so 13 is due. A sequence left at its start would give 1 and
  // later run into row 3.
  ASSERT_TRUE(conn.QueryInt("insert into things(name) values('new') returning id", &next).ok());
  EXPECT_EQ(next, 13);
}

TEST_F(MigrateTest, ManyRowsCrossBatches) {
  // Two full batches and a partial one. The range 257-300 expected in a later test puts a batch at
  // 256 rows, which makes 529 rows here.
  const int rows = kMigrateBatchRows * 2 + 17;
  Source("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(rows) +
         ") insert into things(id, ratio, name) select i, i / 3.0, 'row ' || i from n");
  Status st = Migrate();
  ASSERT_TRUE(st.ok()) << st.message();
  int64_t n = 0, sum = 0;
  // Name and ratio are both computed from the id, so a value that slipped into a neighbouring row
  // lowers the count.
  ASSERT_TRUE(Target().QueryInt("select count(*) from things where name = 'row ' || id and ratio = id / 3.0", &n).ok());
  ASSERT_TRUE(Target().QueryInt("select sum(id) from things", &sum).ok());
  EXPECT_EQ(n, rows);
  EXPECT_EQ(sum, int64_t(rows) * (rows + 1) / 2);
}

TEST_F(MigrateTest, RefusalsAndFailuresKeepNothing) {
  struct Case {
    const char* what;
    std::function<void(MigrateTest*)> prepare;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a table of the file that is not listed",
       [](MigrateTest* t) { t->Source("create table notes(id integer primary key)"); }, "cannot place: notes"},
      {"a column with no place in the target",
       [](MigrateTest* t) {
         t->options_.tables[1].PgCreateSQL = "create table things (id integer primary key, name text)";
       },
       "column big has no place"},
      {"a value the target refuses, in the second batch",
       [](MigrateTest* t) {
         // SQLite keeps the text 'many' in a bigint column, while PostgreSQL refuses it. Rows
         // 1-256 go over first and row 299 then fails the second batch, so data already sent has
         // to be undone.
         t->Source("with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
                   "insert into things(id, big) select i, case when i = 299 then 'many' else i end from n");
       },
       "copy things rows 257-300"},
      {"a file that is not finished", [](MigrateTest* t) { t->Source("update sysinfo set isfinish = 0"); },
       "is not a complete Tidewell database"},
      {"a file that is missing", [](MigrateTest* t) { t->options_.sqlite_path += ".gone"; }, "cannot be read"},
  };
  const MigrateOptions original = options_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(this);
    Status st = Migrate();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    // No tables at all, rather than no rows: tables created before the failing step must be gone
    // too.
    EXPECT_EQ(TargetTables(), 0);
    // Must come before Source, which writes to options_.sqlite_path. The last case points that
    // path at a file that does not exist.
    options_ = original;
    Source("drop table if exists notes; delete from things; update sysinfo set isfinish = 1");
  }
  // Fixed, the copy goes through; a second copy into the now filled database is refused.
  ASSERT_TRUE(Migrate().ok());
  // By now things has no rows in either database, so the refusal goes by the tables present and
  // not by their contents.
  Status again = Migrate();
  EXPECT_NE(again.message().find("the PostgreSQL database is not empty: it holds 2 table(s) (sysinfo, things)"),
            std::string::npos)
      << again.message();
}

}  // namespace
}  // namespace tw::store
