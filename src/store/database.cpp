/*
 * Takes a database from whatever state it is in to one the server can use. Init chooses the
 * backend, and both paths then check completeness, create and seed when needed, load the key pair
 * and run the optional settings step. The caller receives the pool only when all of that
 * succeeded. CreateTable sets the finished flag in sysinfo as its last step and CheckDbInit reads
 * it, so a creation that broke off is taken up again at the next start. On PostgreSQL an advisory
 * lock surrounds these steps, because several servers may start at once.
 */
#include "store/database.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/log.h"
#include "store/schema.h"
#include "store/vec_extension.h"

namespace tw::store {
namespace {

// Runs one creation statement. sqlite-vec 0.1.6 leaks a few strings each time its xCreate makes
// a vec0 table (once per database); under LeakSanitizer those allocations are left out of the
// leak check so that sanitizer runs still report leaks of our own.
Status ExecCreateSQL(const Conn& conn, const std::string& sql) {
#if defined(__SANITIZE_ADDRESS__)
  // Lives until the function returns, so it covers the ExecScript call in the return statement
  // below.
  __lsan::ScopedDisabler third_party_leak;
#endif
  return conn.ExecScript(sql.c_str());
}

}  // namespace

// "Not complete" is an answer, not an error: a missing table, a missing flag or too many flags
// return OK with *complete false, which sends the caller on to CreateTable. Only a query that
// fails returns an error.
Status CheckDbInit(const Conn& conn, bool* complete) {
  *complete = false;
  int64_t n = 0;
  bool exists = false;
  Status st = TableExists(conn, "sysinfo", &exists);
  if (!st.ok()) return log::Failed("CheckDbInit db.QueryRow sysinfo exist failed:", st);
  if (!exists) return Status::OK();
  // count(column) skips nulls. A seeded row whose flag is still null gives 0 and reads as
  // incomplete; one flagged row gives 1 and goes on to the value; two give 2 and read as
  // incomplete.
  st = conn.QueryInt("select count(isFinish) from sysinfo", &n);
  if (!st.ok()) return log::Failed("CheckDbInit db.QueryRow select count(isFinish) from sysinfo failed:", st);
  if (n != 1) return Status::OK();
  int64_t flag = 0;
  // Exactly one row has a non-null flag; read that one.
  st = conn.QueryInt("select isfinish from sysinfo where isfinish is not null", &flag);
  if (!st.ok()) return log::Failed("CheckDbInit db.QueryRow select isfinish from sysinfo failed:", st);
  *complete = flag == 1;
  return Status::OK();
}

// Works in two passes, all tables first and then all seed steps, so a seed step may rely on tables
// that come after its own. When an interrupted creation is resumed, the tables already there are
// kept but every InitFunc runs again, so a seed step has to cope with rows from the earlier run.
Status CreateTable(const Conn& conn, const std::vector<Table>& module_tables, const SeedOptions& seed) {
  std::vector<Table> tables;
  if (Status st = OrderTables(module_tables, &tables); !st.ok()) return log::Failed("CreateTable schema failed:", st);
  for (const Table& t : tables) {
    bool exists = false;
    Status st = TableExists(conn, t.TableName, &exists);
    if (!st.ok()) return log::Failed("check table " + t.TableName + " exist failed", st);
    if (!exists) {
      st = ExecCreateSQL(conn, CreateSqlFor(conn, t));
      if (!st.ok()) return log::Failed("Create table " + t.TableName + " failed", st);
      log::Info("Create table " + t.TableName + " success");
    } else {
      log::Warn("Table " + t.TableName + "has already exists.");
    }
  }
  for (const Table& t : tables) {
    Status st = t.InitFunc(conn, seed);
    if (!st.ok()) return st;
    log::Info(t.TableName + " init success");
  }
  // Has to follow the seed steps: rows inserted with explicit keys do not advance a PostgreSQL
  // sequence, and the next generated key would collide with one of them.
  if (conn.backend() == Backend::kPostgres) {
    if (Status st = SyncIdentities(conn); !st.ok()) return log::Failed("CreateTable sync identities failed:", st);
  }
  Stmt stmt;
  // Must stay the last write. Any earlier failure returns before it, the flag stays unset, and the
  // next start runs the creation again.
  Status st = conn.Prepare("update sysinfo set endtime=CURRENT_TIMESTAMP, isfinish=TRUE", &stmt);
  if (!st.ok()) return log::Failed("CreateTable db.Prepare failed:", st);
  st = stmt.Exec();
  if (!st.ok()) return log::Failed("CreateTable stmt.Exec failed:", st);
  log::Info("db table init success...");
  return Status::OK();
}

// The lock belongs to the database session, not to the process, so the connection that took it is
// moved into *held instead of going back to the pool. *held is left untouched on failure.
Status HoldMachineId(Pool& pool, int64_t machine_id, Conn* held) {
  Conn conn;
  Status st = pool.Acquire(&conn);
  int64_t got = 0;
  if (st.ok()) {
    // The "try" form answers at once instead of waiting, so a number in use stops start-up with a
    // clear message. The case expression turns the boolean into the integer QueryInt reads.
    // Machine 5, for example, locks the key kMachineLockBase + 5.
    st = conn.QueryInt("select case when pg_try_advisory_lock(?::bigint) then 1 else 0 end", &got,
                       kMachineLockBase + machine_id);
  }
  if (!st.ok()) return st;
  if (got != 1) {
    return Status::Error("machine_id " + std::to_string(machine_id) +
                         " is held by another running server on this database; give each server its own");
  }
  *held = std::move(conn);
  return Status::OK();
}

Status SyncIdentities(const Conn& conn) {
  std::vector<std::pair<std::string, std::string>> columns;
  {
    // The names are read to the end and this statement is closed before the same connection runs
    // the setval queries.
    Stmt q;
    Status st = conn.Prepare(
        "select table_name, column_name from information_schema.columns "
        "where table_schema=current_schema() and is_identity='YES' order by table_name",
        &q);
    bool row = false;
    while (st.ok() && (st = q.Step(&row)).ok() && row) columns.emplace_back(q.Text(0), q.Text(1));
    if (!st.ok()) return st;
  }
  // The third argument false means "not used yet", so the next key is exactly the value set. With
  // a largest key of 7 the sequence is set to 8 and hands out 8; an empty table has a null max,
  // coalesce makes it 0, and the first key is 1.
  for (const auto& [table, column] : columns) {
    // Names come from the catalogue, not from input; quoted all the same.
    const std::string sql = "select setval(pg_get_serial_sequence('\"" + table + "\"', '" + column +
                            "'), coalesce(max(\"" + column + "\"), 0) + 1, false) from \"" + table + "\"";
    Stmt q;
    bool row = false;
    Status st = conn.Prepare(sql, &q);
    if (st.ok()) st = q.Step(&row);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

Status InitRsa(const Conn& conn,
               const std::function<Status(std::string private_pem, std::string public_pem)>& load) {
  Stmt stmt;
  bool found = false;
  Status st = conn.QueryRow("select publickey,privatekey from sysinfo", &stmt, &found);
  // QueryRow reports an empty result through `found` with an OK status, so it is turned into an
  // error here.
  if (st.ok() && !found) st = Status::Error("sql: no rows in result set");
  if (st.ok() && (stmt.IsNull(0) || stmt.IsNull(1))) st = Status::Error("sql: NULL key text in sysinfo");
  if (!st.ok()) return log::Failed("从sysinfo表中获取rsa时出错", st);
  std::string public_pem = stmt.Text(0);
  std::string private_pem = stmt.Text(1);
  if (public_pem.empty()) return log::Failed("从sysinfo表中获取publickey出错", Status::Error("数据库中没有publickey"));
  if (private_pem.empty()) return log::Failed("从sysinfo表中获取privatekey出错", Status::Error("privatekey"));
  // The query returns the public key first, but the loader takes the private one first. An empty
  // `load` is an error, since the server cannot go on without its key pair.
  st = load ? load(std::move(private_pem), std::move(public_pem)) : Status::Error("no key pair loader");
  if (!st.ok()) return log::Failed("从sysinfo表中解析rsa密钥时出错", st);
  log::Info("RSA init success...");
  return Status::OK();
}

namespace {

// The database file holds the private key and the password hashes: it is created readable by
// the server's user only, before SQLite opens it (SQLite gives the -wal and -shm files the mode
// of the database file). A file or its -wal / -shm left readable by an older server lose the
// group and other bits.
Status MakePrivateDbFile(const std::string& path) {
  // These names stand for a temporary or in-memory database or a URI, not a plain path to create,
  // and are left to SQLite.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return Status::OK();
  // O_EXCL creates the file only when it is missing, with the private mode from its first moment.
  // EEXIST is the normal case on later starts and falls through to the mode check below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDbFileMode);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Status::Error("create " + path + ": " + std::strerror(errno));
  }
  for (const std::string& f : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st;
    // Missing files and files already private are skipped. Mode 0644 has group and other bits
    // (044), so it is changed to 0600; the mask 07700 keeps the owner's bits as they are.
    if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (::chmod(f.c_str(), st.st_mode & 07700) != 0) {
      return Status::Error("chmod " + f + ": " + std::strerror(errno));
    }
  }
  return Status::OK();
}

}  // namespace

namespace {

// Start-up on PostgreSQL: the same steps as on SQLite, under the seed lock.
Status InitPostgres(const InitOptions& options, std::unique_ptr<Pool>* pool_out) {
  if (options.postgres_dsn.empty()) {
    return log::Failed("sql.Open failed:", Status::Error("database is postgres but postgres_dsn is empty"));
  }
  PoolOptions pool_options;
  pool_options.backend = Backend::kPostgres;
  pool_options.dsn = options.postgres_dsn;
  pool_options.max_open = kPgMaxOpenConns;
  auto pool = std::make_unique<Pool>(pool_options);
  {
    // This block limits the lease: the connection is given up before load_settings receives the
    // pool.
    Conn conn;
    Status st = pool->Acquire(&conn);
    if (!st.ok()) return log::Failed("sql.Open failed:", st);
    const std::string lock_key = std::to_string(kSeedLockKey);
    // Waits as long as another server's first start takes (the key pair and the password hash
    // take seconds), not just the lock timeout of ordinary statements.
    st = conn.ExecScript(("set lock_timeout = 0; select pg_advisory_lock(" + lock_key + "); set lock_timeout = " +
                          std::to_string(pool_options.busy_timeout_ms))
                             .c_str());
    if (!st.ok()) return log::Failed("db.Ping failed:", st);
    bool complete = false;
    // Checked only once the lock is held, so a server that waited for another's first start finds
    // the database complete and skips creation.
    st = CheckDbInit(conn, &complete);
    // From here to the unlock, errors are kept in `st` instead of returned, because this is a
    // session lock that does not end with a statement or transaction.
    if (!st.ok()) st = log::Failed("检查数据库是否完成初始化出现错误，程序无法启动", st);
    if (st.ok() && !complete) {
      st = CreateTable(conn, options.module_tables, options.seed);
      if (!st.ok()) st = log::Failed("数据库初始化出现错误，程序无法启动", st);
    }
    if (st.ok()) {
      st = InitRsa(conn, options.load_key_pair);
      if (!st.ok()) st = log::Failed("初始化rsa时出错,程序无法启动", st);
    }
    conn.ExecScript(("select pg_advisory_unlock(" + lock_key + ")").c_str());
    if (!st.ok()) return st;
  }
  if (options.load_settings) {
    Status st = options.load_settings(*pool);
    if (!st.ok()) return log::Failed("InitDsClient failed:", st);
  }
  *pool_out = std::move(pool);
  log::Info("db connect success...");
  return Status::OK();
}

}  // namespace

Status EnsureSchema(const Conn& conn, const char* script) {
  if (conn.backend() == Backend::kSqlite) return conn.ExecScript(script);
  Transaction tx;
  Status st = Transaction::Begin(conn, &tx, /*immediate=*/false);
  // As long as another server's first start holds the lock (see InitPostgres).
  if (st.ok()) {
    // Both the timeout and the lock are bound to the transaction, so they end with it: no unlock
    // is needed on any path, and the connection keeps its usual timeout afterwards.
    st = conn.ExecScript(("set local lock_timeout = 0; select pg_advisory_xact_lock(" +
                          std::to_string(kSeedLockKey) + ")")
                             .c_str());
  }
  if (st.ok()) st = conn.ExecScript(script);
  if (st.ok()) st = tx.Commit();
  return st;
}

Status Init(const InitOptions& options, std::unique_ptr<Pool>* pool_out) {
  if (options.backend == Backend::kPostgres) return InitPostgres(options, pool_out);
  std::string vec_path = options.vec_library.empty() ? DefaultVecLibraryPath() : options.vec_library;
  // Comes before the pool is made, because an automatic extension only reaches connections opened
  // after it was registered.
  Status st = LoadVecExtension(vec_path);
  if (!st.ok()) return log::Failed("load sqlite-vec extension failed:", st);

  st = MakePrivateDbFile(options.db_path);
  if (!st.ok()) return log::Failed("sql.Open failed:", st);

  PoolOptions pool_options;
  pool_options.path = options.db_path;
  auto pool = std::make_unique<Pool>(pool_options);
  {
    Conn conn;
    st = pool->Acquire(&conn);
    if (!st.ok()) return log::Failed("sql.Open failed:", st);
    int64_t tables = 0;
    // Reading the schema fails for a file that is not a database.
    st = conn.QueryInt("select count(*) from sqlite_master", &tables);
    if (!st.ok()) return log::Failed("db.Ping failed:", st);
    bool complete = false;
    st = CheckDbInit(conn, &complete);
    if (!st.ok()) return log::Failed("检查数据库是否完成初始化出现错误，程序无法启动", st);
    if (!complete) {
      st = CreateTable(conn, options.module_tables, options.seed);
      if (!st.ok()) return log::Failed("数据库初始化出现错误，程序无法启动", st);
    }
    // Runs on every start. On a new database it reads the row that the seed steps have just
    // written.
    st = InitRsa(conn, options.load_key_pair);
    if (!st.ok()) return log::Failed("初始化rsa时出错,程序无法启动", st);
  }
  // The pool is still owned here. An error returns before *pool_out is set, and the local pointer
  // then destroys the pool.
  if (options.load_settings) {
    st = options.load_settings(*pool);
    if (!st.ok()) return log::Failed("InitDsClient failed:", st);
  }
  *pool_out = std::move(pool);
  log::Info("db connect success...");
  return Status::OK();
}

}  // namespace tw::store
