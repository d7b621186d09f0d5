/*
 * Runs SQL on either SQLite or PostgreSQL behind one set of types, and shares the open connections
 * among threads. Pool::Acquire leases a connection as a Conn, a Stmt or Transaction then works on
 * its handle, and the Conn's destructor hands it back through Pool::Release. In each object at
 * most one of the two backend handles is set, and the methods branch on it. Stmt and Transaction
 * hold plain handles and not the lease, so they must end before their Conn does. Pool guards its
 * idle lists and open_ with mu_.
 */
#include "store/sqlite_db.h"

#include <algorithm>
#include <type_traits>

#include <sqlite3.h>

#include <utility>

#include "store/pg_db.h"

namespace tw::store {
namespace {

// Without a handle, as when SQLite could not allocate one, only the generic text for rc is
// available. The text is copied at once because the next call on the connection may overwrite it.
Status SqlError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Status::Error(text);
}

}  // namespace

// The delete stands here because this file includes store/pg_db.h and so sees the complete type.
void pg::StatementDeleter::operator()(pg::Statement* s) const { delete s; }

bool IsBusy(const Status& st) {
  if (st.ok()) return false;
  const std::string& m = st.message();
  // A Status carries text only, so SQLite's lock errors are recognised by their wording. "database
  // table is locked" matches the second pattern.
  if (m.find("database is locked") != std::string::npos || m.find("table is locked") != std::string::npos ||
      m.find("schema is locked") != std::string::npos) {
    return true;
  }
  // PostgreSQL's errors end in "(SQLSTATE xxxxx)" (pg::ResultError).
  constexpr std::string_view kTag = "(SQLSTATE ";
  const size_t at = m.rfind(kTag);
  // The six extra characters are the five of the state and the closing bracket. For a message
  // ending in "(SQLSTATE 40001)" the state passed on is "40001"; a message cut off earlier fails
  // the length test, which keeps substr in range. rfind takes the last tag, so one quoted earlier
  // in the text is ignored.
  return at != std::string::npos && m.size() >= at + kTag.size() + 6 &&
         pg::IsRetryableState(std::string_view(m).substr(at + kTag.size(), 5));
}

// ---- Stmt -------------------------------------------------------------------------------------

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source is left with null handles, so its destructor finalizes nothing.
Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      pg_(std::move(other.pg_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized first, or it would leak when its pointer is
    // overwritten.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    bind_error_ = std::move(other.bind_error_);
    pg_ = std::move(other.pg_);
  }
  return *this;
}

// TranslateSql rewrites the SQL for PostgreSQL and reports the number of parameters. Text made up
// only of blanks and semicolons is refused, matching the SQLite overload.
Status Stmt::Prepare(pg::Connection* conn, std::string_view sql, Stmt* out) {
  *out = Stmt();
  if (conn == nullptr) return Status::Error("no database connection");
  int params = 0;
  std::string text = pg::TranslateSql(sql, &params);
  if (text.find_first_not_of(" \t\r\n;") == std::string::npos) return Status::Error("empty SQL statement");
  out->pg_.reset(new pg::Statement(conn, std::move(text), params));
  return Status::OK();
}

Status Stmt::Prepare(sqlite3* db, std::string_view sql, Stmt* out) {
  *out = Stmt();
  if (db == nullptr) return Status::Error("no database connection");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqlError(db, rc);
  }
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (stmt == nullptr) return Status::Error("empty SQL statement");
  // Only blanks, semicolons and comments may follow: a second statement would never run.
  const char* end = sql.data() + sql.size();
  // Each pass compiles the rest of the text without running it. For "select 1; -- x" the rest
  // compiles to nothing and is accepted; for "select 1; select 2" a second statement appears and
  // the whole call fails. A rest that does not compile is refused as well.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* next_tail = nullptr;
    rc = sqlite3_prepare_v2(db, tail, int(end - tail), &next, &next_tail);
    const bool another = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (another) {
      sqlite3_finalize(stmt);
      return Status::Error("more than one SQL statement");
    }
    // Without progress the loop would never end.
    if (next_tail == tail) break;
    tail = next_tail;
  }
  out->stmt_ = stmt;
  out->db_ = db;
  return Status::OK();
}

// The bind calls return nothing, so the first failure is kept here and Step reports it before
// running the statement. Later failures do not replace it; Reset clears it.
void Stmt::NoteBind(int rc) {
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = "bind: " + std::string(sqlite3_errstr(rc));
}
void Stmt::BindNull(int index) {
  if (pg_) return pg_->BindNull(index);
  NoteBind(sqlite3_bind_null(stmt_, index));
}
void Stmt::BindInt(int index, int64_t value) {
  if (pg_) return pg_->BindText(index, std::to_string(value));
  NoteBind(sqlite3_bind_int64(stmt_, index, value));
}
void Stmt::BindDouble(int index, double value) {
  if (pg_) {
    // Seventeen digits give the same double back.
    char buf[40];
    // For example 0.1 is sent as 0.10000000000000001. The longest such text has 24 characters, so
    // it fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return pg_->BindText(index, buf);
  }
  NoteBind(sqlite3_bind_double(stmt_, index, value));
}
void Stmt::BindText(int index, std::string_view value) {
  if (pg_) return pg_->BindText(index, value);
  // A zero-length text with a null pointer would bind NULL: keep empty text as text.
  static const char kEmpty[] = "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before Step.
  NoteBind(sqlite3_bind_text64(stmt_, index, value.empty() ? kEmpty : value.data(), value.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::BindBlob(int index, std::string_view value) {
  if (pg_) return pg_->BindBlob(index, value);
  static const char kEmpty[] = "";
  NoteBind(sqlite3_bind_blob64(stmt_, index, value.empty() ? kEmpty : value.data(), value.size(),
                               SQLITE_TRANSIENT));
}

// *row is true only when a result row is ready to read. The end of the results is OK with *row
// false.
Status Stmt::Step(bool* row) {
  *row = false;
  if (pg_) return pg_->Step(row);
  if (stmt_ == nullptr) return Status::Error("statement not prepared");
  if (!bind_error_.empty()) return Status::Error(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return Status::OK();
  }
  if (rc == SQLITE_DONE) return Status::OK();
  // The message is copied before the reset, which is itself a call on the same connection.
  Status st = SqlError(db_, rc);
  sqlite3_reset(stmt_);
  return st;
}

// Steps to the end and discards any rows. The statement is reset on success and on failure, which
// also clears its bindings, so values must be bound again before the next run.
Status Stmt::Exec(int64_t* changes) {
  bool row = true;
  while (row) {
    Status st = Step(&row);
    if (!st.ok()) {
      Reset();
      return st;
    }
  }
  // The count is read before the Reset. On SQLite it belongs to the connection's latest insert,
  // update or delete, so after another kind of statement it is an older value.
  if (changes != nullptr) *changes = pg_ ? pg_->changes() : sqlite3_changes64(db_);
  Reset();
  return Status::OK();
}

void Stmt::Reset() {
  if (pg_) return pg_->Reset();
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.clear();
}

bool Stmt::IsNull(int col) const {
  if (pg_) return pg_->IsNull(col);
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Stmt::Int(int col) const {
  if (pg_) return pg_->Int(col);
  return sqlite3_column_int64(stmt_, col);
}
double Stmt::Double(int col) const {
  if (pg_) return pg_->Double(col);
  return sqlite3_column_double(stmt_, col);
}
std::string Stmt::Text(int col) const {
  if (pg_) return pg_->Text(col);
  // The text must be fetched before its length: the call may convert the value to UTF-8, and the
  // byte count is then that of the converted text. NULL comes back as an empty string; use IsNull
  // to tell them apart.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
}
std::string Stmt::BlobValue(int col) const {
  if (pg_) return std::string(pg_->Bytes(col));
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

// Copies nothing. On SQLite the view points into the statement's own memory and is valid only
// until the next Step, Reset or destruction; BlobValue gives a copy that lasts.
std::string_view Stmt::BlobView(int col) const {
  if (pg_) return pg_->Bytes(col);
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string_view(static_cast<const char*>(p), size_t(n)) : std::string_view();
}

// ---- Conn -------------------------------------------------------------------------------------

Conn::~Conn() { Release(); }

Conn::Conn(Conn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      pg_(std::exchange(other.pg_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    pg_ = std::exchange(other.pg_, nullptr);
  }
  return *this;
}

// Returns whichever handle is set and clears all three fields, so a second call, or the destructor
// after a move, does nothing.
void Conn::Release() {
  if (db_ != nullptr && pool_ != nullptr) pool_->Release(db_);
  if (pg_ != nullptr && pool_ != nullptr) pool_->Release(pg_);
  db_ = nullptr;
  pg_ = nullptr;
  pool_ = nullptr;
}

Status Conn::ExecScript(const char* sql) const {
  if (pg_ != nullptr) return pg_->ExecScript(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied and then freed; sqlite3_free accepts null.
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Status::Error(text);
  }
  return Status::OK();
}

int64_t Conn::changes() const { return pg_ != nullptr ? pg_->changes : sqlite3_changes64(db_); }

// A failed query leaves *exists false, so callers must look at the Status before taking false for
// a missing table. On PostgreSQL only the current schema is searched.
Status TableExists(const Conn& conn, std::string_view name, bool* exists) {
  *exists = false;
  int64_t n = 0;
  Status st = conn.backend() == Backend::kSqlite
                  ? conn.QueryInt("select count(name) from sqlite_master where name=? and type='table'", &n, name)
                  : conn.QueryInt("select count(*) from information_schema.tables "
                                  "where table_schema=current_schema() and table_name=?",
                                  &n, name);
  *exists = st.ok() && n > 0;
  return st;
}

// ---- Transaction ------------------------------------------------------------------------------

Transaction::~Transaction() {
  if (active()) Rollback();
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), pg_(std::exchange(other.pg_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // A transaction still open in the target is rolled back before its handle is replaced.
    if (active()) Rollback();
    db_ = std::exchange(other.db_, nullptr);
    pg_ = std::exchange(other.pg_, nullptr);
  }
  return *this;
}

// With immediate, SQLite takes the write lock at once instead of at the first write. PostgreSQL
// gets the same effect among callers of this method from an advisory lock, which the server drops
// when the transaction ends. *out becomes active only after everything has succeeded.
Status Transaction::Begin(const Conn& conn, Transaction* out, bool immediate) {
  if (out->active()) return Status::Error("transaction already active");
  if (pg::Connection* pg = conn.pg(); pg != nullptr) {
    Status st = pg->ExecScript("BEGIN");
    if (st.ok() && immediate) {
      st = pg->ExecScript("select pg_advisory_xact_lock(" + std::to_string(kWriteLockKey) + ")");
      // BEGIN has already succeeded here, so the open transaction must be closed before the error
      // is returned.
      if (!st.ok()) pg->ExecScript("ROLLBACK");
    }
    if (!st.ok()) return st;
    out->pg_ = pg;
    return Status::OK();
  }
  Status st = conn.ExecScript(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st.ok()) return st;
  out->db_ = conn.raw();
  return Status::OK();
}

Status Transaction::Commit() {
  if (pg_ != nullptr) {
    // Cleared before the commit, so the object is inactive whatever the result and its destructor
    // does nothing more.
    pg::Connection* pg = std::exchange(pg_, nullptr);
    // A transaction whose statement failed can only roll back; COMMIT then answers ROLLBACK.
    Status st = pg->Commit();
    if (!st.ok() && pg->InTransaction()) pg->ExecScript("ROLLBACK");
    return st;
  }
  if (db_ == nullptr) return Status::Error("no active transaction");
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. The error
    // text is taken first, since Rollback runs another statement on the connection.
    Status st = SqlError(db_, rc);
    Rollback();
    return st;
  }
  db_ = nullptr;
  return Status::OK();
}

// Does nothing when no transaction is active. Both backends are asked whether one is still open,
// because ROLLBACK outside a transaction is an error in SQLite.
Status Transaction::Rollback() {
  if (pg_ != nullptr) {
    pg::Connection* pg = std::exchange(pg_, nullptr);
    return pg->InTransaction() ? pg->ExecScript("ROLLBACK") : Status::OK();
  }
  if (db_ == nullptr) return Status::OK();
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db)) return Status::OK();  // SQLite already rolled back
  int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status::OK() : SqlError(db, rc);
}

// ---- Pool -------------------------------------------------------------------------------------

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

// Closes idle connections only. Every lease must end before the pool does, since Conn calls back
// into it.
Pool::~Pool() {
  std::lock_guard<std::mutex> lock(mu_);
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
  idle_.clear();
  for (pg::Connection* c : pg_idle_) delete c;
  pg_idle_.clear();
}

Status Pool::OpenConnection(pg::Connection** out) {
  std::unique_ptr<pg::Connection> conn;
  Status st = pg::Connection::Open(options_.dsn, options_.busy_timeout_ms, &conn);
  if (!st.ok()) return st;
  *out = conn.release();
  return Status::OK();
}

void Pool::Release(pg::Connection* conn) {
  // A lease that ends inside a transaction is rolled back; a connection the server dropped is
  // closed, and the next Acquire opens a new one.
  if (!conn->Broken() && conn->InTransaction()) conn->ExecScript("ROLLBACK");
  // Read after the ROLLBACK, which may itself reveal that the connection is lost.
  bool close = conn->Broken();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!close && int(pg_idle_.size()) < options_.max_idle) {
      pg_idle_.push_back(conn);
    } else {
      --open_;
      close = true;
    }
  }
  if (close) delete conn;
  returned_.notify_one();
}

Status Pool::OpenConnection(sqlite3** out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options_.path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually supplies a handle even when opening fails; it carries the message and must
  // still be closed.
  if (rc != SQLITE_OK) {
    Status st = SqlError(db, rc);
    sqlite3_close_v2(db);
    return st;
  }
  sqlite3_busy_timeout(db, options_.busy_timeout_ms);
  const std::string mmap = "pragma mmap_size=" + std::to_string(options_.mmap_size);
  rc = sqlite3_exec(db, mmap.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Status st = SqlError(db, rc);
    sqlite3_close_v2(db);
    return st;
  }
  *out = db;
  return Status::OK();
}

Status Pool::Acquire(Conn* out) {
  *out = Conn();
  // The assignment above comes before the lock because it may release a lease that *out still
  // held, and Release takes the same mutex.
  std::unique_lock<std::mutex> lock(mu_);
  // Wait only while every allowed connection is leased out.
  const bool pg = options_.backend == Backend::kPostgres;
  // open_ counts leased, idle and currently opening connections. The wait has no timeout, so a
  // thread that holds the last allowed lease must not ask for another.
  returned_.wait(lock, [&] { return !(pg ? pg_idle_.empty() : idle_.empty()) || open_ < options_.max_open; });
  // An idle connection of the backend's kind, else a new one opened in a reserved slot without
  // holding the lock.
  auto lease = [&](auto& idle) -> Status {
    if (!idle.empty()) {
      *out = Conn(this, idle.back());
      idle.pop_back();
      return Status::OK();
    }
    // The slot is counted before unlocking, so that other threads cannot exceed max_open while
    // this one is opening.
    ++open_;
    lock.unlock();
    // The element type of the idle list, sqlite3* or pg::Connection*, selects the OpenConnection
    // overload.
    std::remove_reference_t<decltype(idle.back())> handle = nullptr;
    Status st = OpenConnection(&handle);
    if (!st.ok()) {
      // The reserved slot is given back and one waiter is woken, who may now try to open a
      // connection.
      lock.lock();
      --open_;
      lock.unlock();
      returned_.notify_one();
      return st;
    }
    *out = Conn(this, handle);
    return Status::OK();
  };
  return pg ? lease(pg_idle_) : lease(idle_);
}

void Pool::Release(sqlite3* db) {
  // A lease may end inside a transaction (an early return past a Transaction that was moved
  // away, or SQL text that began one): never hand such a connection to the next caller.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With max_idle 2 and two connections idle, a third is closed and open_ drops by one; below
    // the limit it is kept and open_ stays. Either way one waiter can go on. Closing happens after
    // the lock is released.
    if (int(idle_.size()) < options_.max_idle) {
      idle_.push_back(db);
    } else {
      --open_;
      close = true;
    }
  }
  if (close) sqlite3_close_v2(db);
  returned_.notify_one();
}

// Closes all but the keep most recently used idle connections; a negative keep counts as 0. With
// five idle and keep 2, the first three leave the list and open_ falls by three. Leased
// connections are not touched.
void Pool::TrimIdle(int keep) {
  std::vector<sqlite3*> closing;
  std::vector<pg::Connection*> pg_closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t pg_kept = std::min(pg_idle_.size(), size_t(std::max(keep, 0)));
    pg_closing.assign(pg_idle_.begin(), pg_idle_.end() - std::ptrdiff_t(pg_kept));
    pg_idle_.erase(pg_idle_.begin(), pg_idle_.end() - std::ptrdiff_t(pg_kept));
    open_ -= int(pg_closing.size());
    // Acquire takes from the back: the front holds the connections unused the longest.
    const size_t kept = std::min(idle_.size(), size_t(std::max(keep, 0)));
    closing.assign(idle_.begin(), idle_.end() - std::ptrdiff_t(kept));
    idle_.erase(idle_.begin(), idle_.end() - std::ptrdiff_t(kept));
    open_ -= int(closing.size());
    // Idle connections are nobody's while the lock is held.
    for (sqlite3* db : idle_) sqlite3_db_release_memory(db);
  }
  for (sqlite3* db : closing) sqlite3_close_v2(db);
  for (pg::Connection* c : pg_closing) delete c;
  // Several slots may have become free at once, so all waiters are woken.
  returned_.notify_all();
}

Status Pool::Ping() {
  Conn conn;
  Status st = Acquire(&conn);
  if (!st.ok()) return st;
  int64_t n = 0;
  if (conn.backend() == Backend::kPostgres) return conn.QueryInt("select 1", &n);
  // Counting sqlite_master makes SQLite read the database file, which a plain "select 1" would not
  // do.
  return conn.QueryInt("select count(*) from sqlite_master", &n);
}

int Pool::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

int Pool::idle_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return int(idle_.size() + pg_idle_.size());
}

}  // namespace tw::store
