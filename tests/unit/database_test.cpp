#include "store/database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "auth/password.h"
#include "auth/rsa_key.h"
#include "auth/store_hooks.h"
#include "knowledge/tables.h"
#include "store/schema.h"
#include "store/vec_extension.h"
#include "store_test_util.h"

namespace tw::store {
namespace {

using testing::TempDir;

constexpr char kAdminPassword[] = "Adm1n-initial";

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.db_path = dir_.File("tidewell.db");
    options_.seed.admin_password = kAdminPassword;
    options_.seed.new_id = [this] { return ++ids_issued_ + 7000000000000; };
    auth::UseAccountHooks(&options_, &rsa_);
    knowledge::UseKnowledgeTables(&options_);
  }
  Status Start() { return Init(options_, &pool_); }
  void Close() { pool_.reset(); }

  // A connection outside the server's pool, to look at the file.
  Conn Open() {
    if (!look_) look_ = std::make_unique<Pool>(PoolOptions{options_.db_path});
    Conn conn;
    EXPECT_TRUE(look_->Acquire(&conn).ok());
    return conn;
  }
  int64_t Count(const std::string& sql) {
    Conn conn = Open();
    int64_t n = -1;
    Status st = conn.QueryInt(sql, &n);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return n;
  }
  // Every row of the seeded tables as text, to compare a file before and after a start.
  std::string Dump() {
    Conn conn = Open();
    std::string out;
    for (const Table& t : Tables()) {
      if (t.TableName == "knowledge_b") continue;
      Stmt stmt;
      EXPECT_TRUE(conn.Prepare("select * from " + t.TableName, &stmt).ok());
      bool row = false;
      while (stmt.Step(&row).ok() && row) {
        out += t.TableName + ":";
        for (int c = 0; c < 24; ++c) out += stmt.Text(c) + "|";
        out += "\n";
      }
    }
    return out;
  }

  TempDir dir_;
  InitOptions options_;
  int ids_issued_ = 0;
  auth::Rsa rsa_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Pool> look_;
};

TEST_F(DatabaseTest, FirstStartCreatesAndSeedsEverything) {
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(ids_issued_, 1);

  for (const Table& t : Tables()) {
    EXPECT_EQ(Count("select count(*) from sqlite_master where type='table' and name='" + t.TableName + "'"), 1)
        << t.TableName;
  }
  EXPECT_EQ(Tables().size(), 14u);
  EXPECT_EQ(Count("select count(*) from sysinfo where isFinish=1 and endtime is not null and "
                  "dbversion='1.0.0' and dbid=7000000000001 and starttime is not null"),
            1);
  EXPECT_EQ(Count("select count(*) from sysinfo"), 1);
  EXPECT_EQ(Count("select count(*) from sysrole"), 2);
  EXPECT_EQ(Count("select count(*) from sysrole where id=10000 and rolename='systemadmin' and alluserflag=0"), 1);
  EXPECT_EQ(Count("select count(*) from sysrole where id=10001 and rolename='public' and alluserflag=1"), 1);
  EXPECT_EQ(Count("select count(*) from sysuser"), 1);
  EXPECT_EQ(Count("select count(*) from sysuser where id=10000 and usercode='admin' and isoperator=1 and "
                  "status=0 and locked=0 and dr=0 and systemflag=1 and createuserid=10000"),
            1);
  EXPECT_EQ(Count("select count(*) from sysuserrole where user_id=10000"), 2);
  EXPECT_EQ(Count("select count(*) from dsparams where id=1 and url='https://api.deepseek.com' and "
                  "apikey='' and isfinish=0 and maxtokens=8192 and topk=50"),
            1);
  EXPECT_EQ(Count("select count(*) from dsparams"), 1);
  EXPECT_EQ(Count("select count(*) from landingpage where sysnamedisp='溪岚AI知识库' and defaultflag=1 and "
                  "modifyuserid=10000"),
            1);
  EXPECT_EQ(Count("select count(*) from landingpage"), 1);

  Conn conn = Open();
  // Menu rows and role rights in list order.
  std::vector<int64_t> menu_ids, admin_rights, public_rights;
  for (auto [sql, out] : {std::pair{"select id from sysmenu order by autoid", &menu_ids},
                          std::pair{"select menu_id from sysrolemenu where role_id=10000 order by id", &admin_rights},
                          std::pair{"select menu_id from sysrolemenu where role_id=10001 order by id", &public_rights}}) {
    Stmt stmt;
    ASSERT_TRUE(conn.Prepare(sql, &stmt).ok());
    bool row = false;
    while (stmt.Step(&row).ok() && row) out->push_back(stmt.Int(0));
  }
  const std::vector<int64_t> all = {1, 30, 400, 401, 402, 9100, 9110, 9130, 9920};
  EXPECT_EQ(menu_ids, all);
  EXPECT_EQ(admin_rights, all);
  EXPECT_EQ(public_rights, (std::vector<int64_t>{1, 9920}));
  EXPECT_EQ(Count("select count(*) from sysrolemenu"), 11);
  EXPECT_EQ(Count("select count(*) from sysmenu where icon is null or component is null"), 0)
      << "empty texts are stored as text";

  // The administrator's password is stored in the current form.
  Stmt user;
  bool found = false;
  ASSERT_TRUE(conn.QueryRow("select password from sysuser where id=10000", &user, &found).ok());
  ASSERT_TRUE(found);
  auth::VerifyResult r = auth::VerifyPassword(kAdminPassword, user.Text(0));
  EXPECT_TRUE(r.match);
  EXPECT_FALSE(r.legacy);

  // The key pair was handed from sysinfo to its loader.
  Stmt keys;
  ASSERT_TRUE(conn.QueryRow("select publickey from sysinfo", &keys, &found).ok());
  EXPECT_EQ(rsa_.GetPublicKey(), keys.Text(0));
  EXPECT_EQ(rsa_.block_size(), 256u);
}

TEST_F(DatabaseTest, SecondStartChangesNothing) {
  ASSERT_TRUE(Start().ok());
  Close();
  std::string before = Dump();
  options_.seed.admin_password.clear();  // not needed once the database is complete
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(ids_issued_, 1) << "no new database identifier";
  EXPECT_EQ(Dump(), before);
}

TEST_F(DatabaseTest, EmptyAdminPasswordStopsStartAndALaterStartResumes) {
  options_.seed.admin_password.clear();
  ASSERT_FALSE(Start().ok());
  EXPECT_EQ(pool_, nullptr);
  EXPECT_EQ(Count("select count(*) from sysinfo where isfinish=0"), 1);
  EXPECT_EQ(Count("select count(*) from sysrole"), 2);
  EXPECT_EQ(Count("select count(*) from sysuser"), 0);
  EXPECT_EQ(Count("select count(*) from sysmenu"), 0) << "no seed step after the failing one runs";

  options_.seed.admin_password = kAdminPassword;
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Count("select count(*) from sysinfo where isfinish=1"), 1);
  EXPECT_EQ(Count("select dbid from sysinfo"), 7000000000002) << "a resumed start makes a new identifier";
  EXPECT_EQ(Count("select count(*) from sysrole"), 2);
  EXPECT_EQ(Count("select count(*) from sysuser"), 1);
  EXPECT_EQ(Count("select count(*) from sysmenu"), 9);
  EXPECT_EQ(Count("select count(*) from sysrolemenu"), 11);
}

TEST_F(DatabaseTest, ResumesADatabaseMarkedIncomplete) {
  ASSERT_TRUE(Start().ok());
  Close();
  {
    Conn conn = Open();
    ASSERT_TRUE(conn.ExecScript("update sysinfo set isfinish=0; drop table chatlog;").ok());
  }
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Count("select count(*) from sqlite_master where name='chatlog'"), 1) << "missing table created";
  EXPECT_EQ(Count("select count(*) from sysinfo where isfinish=1"), 1);
  EXPECT_EQ(Count("select count(*) from sysrole"), 2);
  EXPECT_EQ(Count("select count(*) from sysmenu"), 9);
  EXPECT_EQ(Count("select count(*) from sysrolemenu"), 11);
  EXPECT_EQ(Count("select count(*) from dsparams"), 1);
  EXPECT_EQ(Count("select count(*) from landingpage"), 1);
}

TEST_F(DatabaseTest, SeedStepThatFailsHalfWayLeavesNothingBehind) {
  // A first start that stops in the user seed leaves all tables in place; then make the second
  // role insert fail on the next start.
  options_.seed.admin_password.clear();
  ASSERT_FALSE(Start().ok());
  {
    Conn conn = Open();
    ASSERT_TRUE(conn.ExecScript("delete from sysrole;"
                                "create trigger no_public before insert on sysrole when new.id=10001 "
                                "begin select raise(abort, 'refused'); end;")
                    .ok());
  }
  options_.seed.admin_password = kAdminPassword;
  ASSERT_FALSE(Start().ok());
  EXPECT_EQ(Count("select count(*) from sysrole"), 0) << "role 10000 kept without role 10001";
  {
    Conn conn = Open();
    ASSERT_TRUE(conn.ExecScript("drop trigger no_public").ok());
  }
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Count("select count(*) from sysrole"), 2);
  EXPECT_EQ(Count("select count(*) from sysuser"), 1);
}

TEST_F(DatabaseTest, CompletionCheck) {
  ASSERT_TRUE(Start().ok());
  Close();
  struct Case {
    const char* name;
    const char* change;
    bool complete;
  };
  const Case cases[] = {
      {"as created", "", true},
      {"flag 0", "update sysinfo set isfinish=0", false},
      {"flag null", "update sysinfo set isfinish=null", false},
      {"two rows", "insert into sysinfo(dbid,isFinish) select dbid,1 from sysinfo", false},
      {"no row", "delete from sysinfo", false},
      {"no table", "drop table sysinfo", false},
  };
  for (const Case& c : cases) {
    Conn conn = Open();
    ASSERT_TRUE(conn.ExecScript("begin").ok());
    ASSERT_TRUE(conn.ExecScript(c.change).ok()) << c.name;
    bool complete = !c.complete;
    ASSERT_TRUE(CheckDbInit(conn, &complete).ok()) << c.name;
    EXPECT_EQ(complete, c.complete) << c.name;
    ASSERT_TRUE(conn.ExecScript("rollback").ok());
  }
}

TEST_F(DatabaseTest, StartStopsWhenTheKeyPairCannotBeLoaded) {
  ASSERT_TRUE(Start().ok());
  Close();
  for (const char* change : {"update sysinfo set publickey=''", "update sysinfo set privatekey=null",
                             "update sysinfo set privatekey='-----BEGIN RSA PRIVATE KEY-----\nAAAA\n'"}) {
    Conn conn = Open();
    ASSERT_TRUE(conn.ExecScript("begin").ok());
    ASSERT_TRUE(conn.ExecScript(change).ok());
    EXPECT_FALSE(InitRsa(conn, options_.load_key_pair).ok()) << change;
    ASSERT_TRUE(conn.ExecScript("rollback").ok());
  }
}

// The file holds the private key and the password hashes: readable by the server's user only,
// its -wal and -shm alike, also when an older server left them readable by others.
TEST_F(DatabaseTest, FilesAreReadableByTheOwnerOnly) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(Start().ok());
  {
    Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("pragma journal_mode=wal").ok());
    ASSERT_TRUE(conn.Exec("create table modes_probe (x)").ok());
  }
  auto mode = [](const std::string& f) {
    struct stat st;
    return ::stat(f.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  for (const std::string& f : {options_.db_path, options_.db_path + "-wal", options_.db_path + "-shm"}) {
    EXPECT_EQ(mode(f), 0600) << f;
  }
  // While the first pool keeps the -wal and -shm, an older server's modes, then a new start.
  for (const std::string& f : {options_.db_path, options_.db_path + "-wal", options_.db_path + "-shm"}) {
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
  }
  std::unique_ptr<Pool> second;
  ASSERT_TRUE(Init(options_, &second).ok());
  for (const std::string& f : {options_.db_path, options_.db_path + "-wal", options_.db_path + "-shm"}) {
    EXPECT_EQ(mode(f), 0600) << f;
  }
  ::umask(old_umask);
}

TEST_F(DatabaseTest, RefusesAFileThatIsNotADatabase) {
  FILE* f = fopen(options_.db_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("plain text, not a database; plain text, not a database; plain text.", f);
  fclose(f);
  EXPECT_FALSE(Start().ok());
  EXPECT_EQ(pool_, nullptr);
}

TEST_F(DatabaseTest, MissingVectorLibraryStopsStart) {
  options_.vec_library = dir_.File("no-such-vec0.so");
  Status st = Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no-such-vec0.so"), std::string::npos) << st.message();
}

// The tables other modules own are created in their places of the creation order, with the
// statements their modules give.
TEST_F(DatabaseTest, ModuleTablesAreCreatedInTheirPlaces) {
  ASSERT_TRUE(Start().ok());
  std::vector<std::string> expected;
  for (const Table& t : Tables()) expected.push_back(t.TableName);
  ASSERT_EQ(expected.size(), 14u);
  EXPECT_EQ(expected[8], "knowledge_h");
  EXPECT_EQ(expected[9], "knowledge_b");

  // sqlite_master lists tables in creation order; vec0's shadow tables and sqlite_sequence are
  // left out.
  Conn conn = Open();
  Stmt stmt;
  ASSERT_TRUE(conn.Prepare("select name, sql from sqlite_master where type='table' order by rowid", &stmt).ok());
  std::vector<std::string> created;
  bool row = false;
  while (stmt.Step(&row).ok() && row) {
    const std::string name = stmt.Text(0);
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) continue;
    created.push_back(name);
    for (const Table& t : knowledge::KnowledgeTables()) {
      // SQLite keeps the statement as given, its first keywords upper-cased.
      if (t.TableName == name) {
        const std::string sql = stmt.Text(1);
        EXPECT_EQ(sql.substr(sql.find(name)), t.CreateSQL.substr(t.CreateSQL.find(name))) << name;
      }
    }
  }
  EXPECT_EQ(created, expected);
}

TEST_F(DatabaseTest, ModuleTablesMustFitTheCreationOrder) {
  const Table extra{"knowledge_x", "", "create table knowledge_x(a)", simpleInitTable};
  Table no_sql = knowledge::KnowledgeTables()[1];
  no_sql.CreateSQL.clear();
  struct Case {
    const char* name;
    std::vector<Table> module_tables;
    const char* error;  // empty: the list is accepted
  };
  const std::vector<Table>& kn = knowledge::KnowledgeTables();
  const Case cases[] = {
      {"both knowledge tables", kn, ""},
      {"in either order", {kn[1], kn[0]}, ""},
      {"none", {}, "no definition of table knowledge_h"},
      {"one missing", {kn[0]}, "no definition of table knowledge_b"},
      {"without a statement", {kn[0], no_sql}, "incomplete definition of table knowledge_b"},
      {"one too many", {kn[0], kn[1], extra}, "table knowledge_x has no place in the creation order"},
      {"given twice", {kn[0], kn[1], kn[0]}, "table knowledge_h has no place in the creation order"},
  };
  for (const Case& c : cases) {
    std::vector<Table> out = {extra};
    Status st = OrderTables(c.module_tables, &out);
    EXPECT_EQ(st.message(), c.error) << c.name;
    if (st.ok()) {
      ASSERT_EQ(out.size(), Tables().size()) << c.name;
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].TableName, Tables()[i].TableName) << c.name;
        EXPECT_FALSE(out[i].CreateSQL.empty()) << c.name << " " << out[i].TableName;
        EXPECT_TRUE(out[i].InitFunc) << c.name << " " << out[i].TableName;
      }
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }

  // A first start without the knowledge tables creates nothing of them and stays unfinished; the
  // next start with them completes the database.
  options_.module_tables.clear();
  Status st = Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "no definition of table knowledge_h");
  EXPECT_EQ(Count("select count(*) from sqlite_master where name like 'knowledge%'"), 0);
  knowledge::UseKnowledgeTables(&options_);
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(Count("select count(*) from sysinfo where isFinish=1"), 1);
}

std::string Vector(float first, float second) {
  std::vector<float> v(512, 0.0f);
  v[0] = first;
  v[1] = second;
  std::string blob(v.size() * sizeof(float), '\0');
  std::memcpy(blob.data(), v.data(), blob.size());  // little-endian on every supported target
  return blob;
}

TEST_F(DatabaseTest, VectorTableFindsNearestSections) {
  ASSERT_TRUE(Start().ok());
  Conn conn;
  ASSERT_TRUE(pool_->Acquire(&conn).ok());
  struct Row {
    int hid, serial;
    const char* text;
    float x, y;
  };
  const Row rows[] = {{1, 0, "far", 10, 10}, {1, 1, "near", 1, 0}, {2, 0, "nearest", 0.5f, 0}, {2, 1, "mid", 3, 0}};
  for (const Row& r : rows) {
    ASSERT_TRUE(conn.Exec("insert into knowledge_b(hid,serialnumber,sectiontxt,sectionvec,createuserid) "
                          "values(?,?,?,?,10000)",
                          r.hid, r.serial, r.text, Blob{Vector(r.x, r.y)})
                    .ok());
  }
  Stmt stmt;
  ASSERT_TRUE(conn.Prepare("select sectiontxt, distance from knowledge_b where sectionvec match ? and k = ? "
                           "order by distance",
                           &stmt)
                  .ok());
  stmt.BindAll(Blob{Vector(0, 0)}, 3);
  std::vector<std::string> texts;
  bool row = false;
  while (stmt.Step(&row).ok() && row) texts.push_back(stmt.Text(0));
  EXPECT_EQ(texts, (std::vector<std::string>{"nearest", "near", "mid"}));

  // Metadata lookups address sections of one document.
  int64_t n = 0;
  ASSERT_TRUE(conn.QueryInt("select count(*) from knowledge_b where hid=?", &n, 1).ok());
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tw::store
