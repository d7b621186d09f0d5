// Database access: a connection pool, RAII connection leases, prepared statements and
// transactions, over SQLite (the default) or PostgreSQL (pg_db.h: SQL is written once, in
// SQLite's form, and translated when prepared). Every statement, lease and transaction releases what it holds in its destructor,
// so early returns never leak a statement or leave a transaction open. All values reach SQL
// through bound parameters.
//
// Thread safety: Pool locks itself and may be shared by any number of threads. A Conn lease,
// and every Stmt and Transaction made on it, belongs to one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/status.h"
#include "store/options.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::store {

namespace pg {
class Connection;
class Statement;
// Deletes a statement (where its type is complete).
struct StatementDeleter {
  void operator()(Statement* s) const;
};
}  // namespace pg

// Which database server a pool talks to.
enum class Backend { kSqlite, kPostgres };

// Marks a value that is bound as a BLOB instead of TEXT.
struct Blob {
  std::string_view bytes;
};

// A prepared statement. Move-only; finalised by the destructor.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Prepares exactly one statement on `db`. On failure *out is left empty.
  static Status Prepare(sqlite3* db, std::string_view sql, Stmt* out);
  // The same on a PostgreSQL connection: the text is translated (pg::TranslateSql) and sent when
  // the statement first runs, so a mistake in it shows at the first Step.
  static Status Prepare(pg::Connection* conn, std::string_view sql, Stmt* out);

  bool valid() const { return stmt_ != nullptr || pg_ != nullptr; }

  // Binds parameter `index` (1-based). Integers and bools bind as INTEGER, floating values as
  // REAL, text-like values as TEXT (copied), Blob as BLOB, nullptr and empty optionals as NULL.
  // A binding error is kept and returned by the next Step.
  template <class T>
  Stmt& Bind(int index, const T& value);
  // Binds the values to parameters 1..n in order.
  template <class... A>
  Stmt& BindAll(const A&... values) {
    [[maybe_unused]] int i = 0;
    (Bind(++i, values), ...);
    return *this;
  }

  // Runs one step: *row is true when a row is ready to read, false when the statement is done.
  Status Step(bool* row);
  // Steps to the end (rows, if any, are skipped) and resets the statement so it can be run again
  // with new bindings. *changes, when given, receives the rows changed.
  Status Exec(int64_t* changes = nullptr);
  // Resets the statement and clears its bindings.
  void Reset();

  // Column readers for the current row (0-based). Text and blob readers copy.
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string BlobValue(int col) const;
  // The blob without a copy: valid until the next Step, Reset or the statement's end.
  std::string_view BlobView(int col) const;

 private:
  void BindNull(int index);
  void BindInt(int index, int64_t value);
  void BindDouble(int index, double value);
  void BindText(int index, std::string_view value);
  void BindBlob(int index, std::string_view value);
  void NoteBind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::string bind_error_;
  std::unique_ptr<pg::Statement, pg::StatementDeleter> pg_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Stmt& Stmt::Bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    BindInt(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    BindInt(index, static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    BindDouble(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Blob>) {
    BindBlob(index, value.bytes);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    BindNull(index);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Bind(index, *value);
    } else {
      BindNull(index);
    }
  } else {
    BindText(index, std::string_view(value));
  }
  return *this;
}

class Pool;
class Conn;

// Whether table `name` exists in the connection's database.
Status TableExists(const Conn& conn, std::string_view name, bool* exists);

// True when st is SQLite's report that another connection holds the lock it needed ("database
// is locked" once the busy timeout ran out, or a table or schema lock), or PostgreSQL's of a
// serialisation failure, a deadlock or a lock not granted in time: trying again later may
// succeed, unlike for any other failure.
bool IsBusy(const Status& st);

// A connection leased from the pool; returned by the destructor. A transaction still open at
// that point is rolled back first. Move-only.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool valid() const { return db_ != nullptr || pg_ != nullptr; }
  // The SQLite connection; nullptr on a PostgreSQL lease.
  sqlite3* raw() const { return db_; }
  // The PostgreSQL connection; nullptr on a SQLite lease.
  pg::Connection* pg() const { return pg_; }
  Backend backend() const { return pg_ != nullptr ? Backend::kPostgres : Backend::kSqlite; }

  Status Prepare(std::string_view sql, Stmt* out) const {
    return pg_ != nullptr ? Stmt::Prepare(pg_, sql, out) : Stmt::Prepare(db_, sql, out);
  }

  // Prepares, binds and runs one statement to its end.
  template <class... A>
  Status Exec(std::string_view sql, const A&... args) const {
    Stmt stmt;
    Status st = Prepare(sql, &stmt);
    if (!st.ok()) return st;
    stmt.BindAll(args...);
    return stmt.Exec();
  }

  // Prepares and binds a query and steps to its first row: *found tells whether there is one,
  // and *stmt is left positioned on it for the column readers.
  template <class... A>
  Status QueryRow(std::string_view sql, Stmt* stmt, bool* found, const A&... args) const {
    Status st = Prepare(sql, stmt);
    if (!st.ok()) return st;
    stmt->BindAll(args...);
    return stmt->Step(found);
  }

  // Runs a query whose first row holds one integer (a count). No row or a NULL reads as an error.
  template <class... A>
  Status QueryInt(std::string_view sql, int64_t* out, const A&... args) const {
    Stmt stmt;
    bool found = false;
    Status st = QueryRow(sql, &stmt, &found, args...);
    if (!st.ok()) return st;
    if (!found) return Status::Error("sql: no rows in result set");
    if (stmt.IsNull(0)) return Status::Error("sql: NULL where an integer was expected");
    *out = stmt.Int(0);
    return Status::OK();
  }

  // Runs SQL text without parameters (may hold several statements). Only for fixed text written
  // in the program, never for text built from input.
  Status ExecScript(const char* sql) const;

  // Rows changed by the latest statement on this connection.
  int64_t changes() const;

 private:
  friend class Pool;
  Conn(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  Conn(Pool* pool, pg::Connection* pg) : pool_(pool), pg_(pg) {}
  void Release();

  Pool* pool_ = nullptr;
  sqlite3* db_ = nullptr;
  pg::Connection* pg_ = nullptr;
};

// A transaction on a leased connection; rolled back by the destructor unless committed.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Starts a transaction. `immediate` takes the write lock at once (waiting up to the busy
  // timeout), which avoids a lock upgrade failing half-way through a read-then-write sequence.
  // On PostgreSQL the write lock is a transaction-level advisory lock (kWriteLockKey) that every
  // immediate transaction of every server takes, so writers queue as they do on one SQLite file;
  // readers are not held up.
  static Status Begin(const Conn& conn, Transaction* out, bool immediate = true);
  Status Commit();
  Status Rollback();
  bool active() const { return db_ != nullptr || pg_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  pg::Connection* pg_ = nullptr;
};

// The advisory lock key of PostgreSQL's write lock (see Transaction::Begin).
inline constexpr int64_t kWriteLockKey = 0x7469646577656c6c;  // "tidewell"

// What an optimistic-lock update gives back: the row's new modify_time and ts, and who modified
// it (the update's `returning modify_time,ts,<modifier column>`).
struct RowStamp {
  std::string modify_date;
  std::string ts;
  int32_t modifier = 0;
};

struct PoolOptions {
  // SQLite: the database file.
  std::string path = std::string(kDbFileName);
  int max_idle = kMaxIdleConns;
  int max_open = kMaxOpenConns;
  int busy_timeout_ms = kBusyTimeoutMs;  // PostgreSQL: the lock timeout
  int64_t mmap_size = kMmapSizeBytes;  // 0 turns memory-mapped reads off
  Backend backend = Backend::kSqlite;
  // PostgreSQL: the libpq connection string or URI.
  std::string dsn = {};
};

// The connection pool over one database file. Connections are opened in SQLite's serialised
// threading mode with the busy timeout and the memory-map size set; extensions registered with
// sqlite3_auto_extension before a connection opens are present on it. With Backend::kPostgres
// the pool holds libpq connections to options.dsn instead; a connection found broken when its
// lease ends is closed rather than kept.
class Pool {
 public:
  // Makes a pool; opens no connection yet.
  explicit Pool(PoolOptions options);
  // Closes the idle connections. REQUIRES: every lease has been returned.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens (or reuses) one connection and reads the schema, which fails for a file that is not
  // a database.
  Status Ping();

  // Leases a connection: an idle one, else a new one while fewer than max_open are open, else
  // waits until one is returned. On failure *out stays empty.
  Status Acquire(Conn* out);

  // Gives memory back after a busy spell: closes the idle connections beyond the `keep` most
  // recently used (their page caches, statements and memory maps go with them) and frees what
  // the kept ones' page caches do not need. Leased connections are untouched; a later Acquire
  // opens a new connection as usual.
  void TrimIdle(int keep);

  // Leases a connection into *conn and runs Conn::QueryRow on it: the one-row read most data
  // operations start with. *stmt stays positioned on the row while *conn is held.
  template <class... A>
  Status QueryRow(Conn* conn, std::string_view sql, Stmt* stmt, bool* found, const A&... args) {
    Status st = Acquire(conn);
    return st.ok() ? conn->QueryRow(sql, stmt, found, args...) : st;
  }

  // Runs an update ending in `returning modify_time,ts,<modifier>` on a leased connection, to
  // its end so that a failing commit is seen here. *found tells whether a row matched (none: the
  // row was changed or deleted since it was read); *stamp is set only then.
  template <class... A>
  Status UpdateStamped(std::string_view sql, bool* found, RowStamp* stamp, const A&... args) {
    Conn conn;
    Stmt row;
    Status st = QueryRow(&conn, sql, &row, found, args...);
    if (!st.ok() || !*found) return st;
    RowStamp got{row.Text(0), row.Text(1), int32_t(row.Int(2))};
    bool more = false;
    if (st = row.Step(&more); !st.ok()) return st;
    *stamp = std::move(got);
    return st;
  }

  int open_count() const;
  int idle_count() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class Conn;
  Status OpenConnection(sqlite3** db);
  Status OpenConnection(pg::Connection** conn);
  void Release(sqlite3* db);
  void Release(pg::Connection* conn);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;  // signalled when a lease ends or an open fails
  std::vector<sqlite3*> idle_;         // guarded by mu_
  std::vector<pg::Connection*> pg_idle_;  // guarded by mu_; owned
  int open_ = 0;                       // guarded by mu_: leased + idle + being opened
};

}  // namespace tw::store
