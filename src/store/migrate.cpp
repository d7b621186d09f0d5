/*
 * Copies a finished SQLite database into an empty PostgreSQL one, all or nothing.
 * MigrateToPostgres opens the file through Source, matches its tables against the given list, and
 * calls CopyTable for each match in list order. It then moves the identity sequences, counts every
 * copied table on both sides and commits. Source keeps one read transaction open throughout and
 * the target has one write transaction, so the counts at the end see the same rows as the copy. A
 * table or column of the file without a place in the target stops the run instead of being
 * dropped.
 */
#include "store/migrate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iomanip>
#include <memory>
#include <set>
#include <utility>

#include "store/database.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"

namespace tw::store {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name as SQL text: "name" (names come from the program's table list and the catalogues).
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// ---- The source: the SQLite file, read-only in one read transaction ---------------------------

struct SqliteCloser {
  // The v2 form puts off the real close until the last statement is finalized, so a statement that
  // outlives the handle does no harm.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Owns the handle and, with it, the read transaction that Open begins and nothing ends before the
// handle closes. The other methods need an Open that succeeded.
class Source {
 public:
  Status Open(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      return Status::Error("the SQLite database " + path + " cannot be read: " + std::strerror(errno) +
                           " (run the tool in the server's working folder, beside config.yaml)");
    }
    if (!S_ISREG(info.st_mode)) return Status::Error("the SQLite database " + path + " is not a file");
    sqlite3* db = nullptr;
    // Read-write without create: a WAL database needs its -shm, and nothing is ever written.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Stored before the result is checked: SQLite usually returns a handle even when opening
    // fails, and it carries the error text and must still be closed. It is null only when memory
    // ran out.
    db_.reset(db);
    if (rc != SQLITE_OK) return Error("open " + path);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // One snapshot for every read that follows; a server writing meanwhile does not tear it.
    if (Status st = Exec("begin"); !st.ok()) return st;
    // Does two jobs. A plain "begin" takes no snapshot until the first read, and this is that
    // read; and SQLite looks at the file's content only now, so a file that is not a database is
    // found out here.
    int64_t tables = 0;
    if (Status st = QueryInt("select count(*) from sqlite_master", &tables); !st.ok()) {
      return Status::Error(path + " is not an SQLite database: " + st.message());
    }
    return Status::OK();
  }

  // The text is that of the latest call on the handle, so build the error before making another
  // call.
  Status Error(const std::string& context) const {
    return Status::Error("sqlite: " + context + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }

  Status Prepare(const std::string& sql, SqliteStmt* out) const {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), int(sql.size()), &s, nullptr);
    out->reset(s);
    return rc == SQLITE_OK ? Status::OK() : Error(sql);
  }

  Status Exec(const std::string& sql) const {
    return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? Status::OK() : Error(sql);
  }

  Status QueryInt(const std::string& sql, int64_t* out) const {
    SqliteStmt s;
    if (Status st = Prepare(sql, &s); !st.ok()) return st;
    const int rc = sqlite3_step(s.get());
    // SQLITE_DONE means the query worked but gave no row, for which SQLite has no error text of
    // its own. *out is written only when there is a row.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? Status::Error("sqlite: no row: " + sql) : Error(sql);
    *out = sqlite3_column_int64(s.get(), 0);
    return Status::OK();
  }

  sqlite3* raw() const { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

// The tables of the file that hold rows of their own: neither SQLite's own nor the shadow tables
// in which a virtual table (vec0, FTS5) keeps its data, which are copied through the virtual
// table itself. Names in lower case.
Status SourceTables(const Source& src, std::set<std::string>* out) {
  SqliteStmt q;
  if (Status st = src.Prepare("select name, coalesce(sql, '') from sqlite_master where type='table'", &q); !st.ok()) {
    return st;
  }
  // The whole list is collected first, because a shadow table is recognised by comparing it with
  // every virtual table, wherever that stands in the list.
  std::vector<std::pair<std::string, bool>> all;  // name, is virtual
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    const std::string name = Lower(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)));
    const std::string sql = Lower(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1)));
    all.emplace_back(name, sql.starts_with("create virtual table"));
  }
  if (rc != SQLITE_DONE) return src.Error("list tables");
  out->clear();
  for (const auto& [name, is_virtual] : all) {
    if (name.starts_with("sqlite_")) continue;
    // With a virtual table "notes", the table "notes_data" is a shadow and is left out. The length
    // test asks for at least one character after the underscore, so "notes_" would be kept.
    const bool shadow = std::any_of(all.begin(), all.end(), [&name](const auto& other) {
      return other.second && name.size() > other.first.size() + 1 && name.starts_with(other.first + "_");
    });
    if (!shadow) out->insert(name);
  }
  return Status::OK();
}

// The columns of a source table a reader sees (hidden ones of virtual tables left out), lower case.
Status SourceColumns(const Source& src, const std::string& table, std::set<std::string>* out) {
  SqliteStmt q;
  if (Status st = src.Prepare("pragma table_xinfo(" + Quoted(table) + ")", &q); !st.ok()) return st;
  out->clear();
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    // Generated columns have a non-zero value here too. Leaving them out matches TargetColumns,
    // which skips the columns PostgreSQL computes itself.
    if (sqlite3_column_int(q.get(), 6) != 0) continue;  // hidden
    out->insert(Lower(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1))));
  }
  return rc == SQLITE_DONE ? Status::OK() : src.Error("columns of " + table);
}

// ---- The target ---------------------------------------------------------------------------------

struct Column {
  std::string name;
  // Decides in WriteBatch whether bytes are bound as binary or as text.
  bool bytea = false;
};

// The columns a row is inserted with: the target's own (generated ones left out), in order.
Status TargetColumns(const Conn& conn, const std::string& table, std::vector<Column>* out) {
  Stmt q;
  Status st = conn.Prepare(
      "select column_name, data_type from information_schema.columns where table_schema=current_schema() "
      "and table_name=? and is_generated='NEVER' order by ordinal_position",
      &q);
  q.BindAll(table);
  out->clear();
  bool row = false;
  while (st.ok() && (st = q.Step(&row)).ok() && row) out->push_back({q.Text(0), q.Text(1) == "bytea"});
  return st;
}

// One value of a source row, kept until its batch is written.
struct Value {
  // SQLite's storage class, which says which of the fields below counts. The others may hold
  // leftovers, since CopyTable reuses the same values for batch after batch.
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string bytes;
};

// For columns a and b and two rows this gives: insert into "t"("a","b") values (?,?),(?,?). The
// placeholders run row by row, the same layout as the value buffer.
std::string InsertSql(const std::string& table, const std::vector<Column>& cols, int rows) {
  std::string names;
  std::string one = "(";
  for (size_t c = 0; c < cols.size(); ++c) {
    names += (c ? "," : "") + Quoted(cols[c].name);
    one += c ? ",?" : "?";
  }
  one += ")";
  std::string sql = "insert into " + Quoted(table) + "(" + names + ") values ";
  for (int r = 0; r < rows; ++r) sql += (r ? "," : "") + one;
  return sql;
}

// Writes `rows` (cols.size() values each) with one statement.
Status WriteBatch(const Conn& conn, const std::string& table, const std::vector<Column>& cols,
                  const std::vector<Value>& values, int rows, Stmt* full, int full_rows) {
  // The number of rows is part of the SQL text, so the prepared `full` serves only complete
  // batches. A shorter last batch gets a statement of its own.
  Stmt partial;
  Stmt* stmt = full;
  if (rows != full_rows) {
    if (Status st = conn.Prepare(InsertSql(table, cols, rows), &partial); !st.ok()) return st;
    stmt = &partial;
  }
  const size_t n = cols.size();
  // Stops at the rows held, as the buffer may contain older values beyond them. With 3 columns, k
  // = 7 is row 2, column 1 (both from 0), bound as parameter 8.
  for (size_t k = 0; k < size_t(rows) * n; ++k) {
    const Value& v = values[k];
    const int index = int(k) + 1;
    // Goes by the class of each value, not by a declared type, because a SQLite column may hold
    // values of different classes from row to row.
    switch (v.type) {
      case SQLITE_INTEGER:
        stmt->Bind(index, v.i);
        break;
      case SQLITE_FLOAT:
        stmt->Bind(index, v.d);
        break;
      case SQLITE_NULL:
        stmt->Bind(index, nullptr);
        break;
      default:
        // The target column decides, not the source value: text bound for a bytea column is sent
        // as binary, and a blob bound for a text column is sent as text.
        if (cols[k % n].bytea) {
          stmt->Bind(index, Blob{v.bytes});
        } else {
          stmt->Bind(index, std::string_view(v.bytes));
        }
    }
  }
  return stmt->Exec();
}

// Creates `t` on the target and copies its rows; *rows receives how many were written.
Status CopyTable(const Source& src, const Conn& conn, const Table& t, int64_t* rows) {
  *rows = 0;
  const std::string& name = t.TableName;
  // A definition written for PostgreSQL takes precedence; otherwise the statement is derived from
  // the SQLite one.
  const std::string create = t.PgCreateSQL.empty() ? PgCreateSql(t.CreateSQL) : t.PgCreateSQL;
  if (Status st = conn.ExecScript(create.c_str()); !st.ok()) return Status::Error("create " + name + ": " + st.message());
  // A creation script may seed a default row (the retrieval settings): the copy replaces it.
  if (Status st = conn.Exec("delete from " + Quoted(name)); !st.ok()) return st;

  std::vector<Column> target;
  if (Status st = TargetColumns(conn, name, &target); !st.ok()) return st;
  std::set<std::string> source;
  if (Status st = SourceColumns(src, name, &source); !st.ok()) return st;
  // What is copied is the overlap, in the target's order. A target column the file lacks is left
  // out of the insert and so gets its default. Names compare equal because the source's are
  // lowered and PostgreSQL folds unquoted names to lower case.
  std::vector<Column> cols;
  for (const Column& c : target) {
    // rowid: the implicit key of a rowid or virtual table, kept as the target's rowid column.
    if (c.name == "rowid" || source.count(c.name)) cols.push_back(c);
  }
  // The opposite check: a source column the target lacks would lose its data without notice, so it
  // is an error.
  for (const std::string& s : source) {
    const bool placed = std::any_of(target.begin(), target.end(), [&s](const Column& c) { return c.name == s; });
    if (!placed) return Status::Error("table " + name + ": column " + s + " has no place in PostgreSQL");
  }
  if (cols.empty()) return Status::Error("table " + name + ": no column to copy");

  // Lists the columns in the order of `cols`, so result column c always belongs to cols[c], here
  // and in the insert.
  std::string select = "select ";
  for (size_t c = 0; c < cols.size(); ++c) select += (c ? "," : "") + (cols[c].name == "rowid" ? "rowid" : Quoted(cols[c].name));
  select += " from " + Quoted(name);
  SqliteStmt q;
  if (Status st = src.Prepare(select, &q); !st.ok()) return st;

  // Two limits apply, rows per statement and parameters per statement, and the smaller wins. With
  // 10 columns the second allows a tenth of kMigrateMaxParams rows. The max keeps at least one row
  // for very wide tables, and the check for empty `cols` above keeps the division from being by
  // zero.
  const int batch = std::max(1, std::min(kMigrateBatchRows, kMigrateMaxParams / int(cols.size())));
  Stmt full;
  if (Status st = conn.Prepare(InsertSql(name, cols, batch), &full); !st.ok()) return st;
  std::vector<Value> values(size_t(batch) * cols.size());
  int held = 0;
  // The counters move only after a successful write, so an error names the right rows: with 1000
  // written and 500 held it says 1001-1500.
  auto flush = [&]() -> Status {
    if (held == 0) return Status::OK();
    Status st = WriteBatch(conn, name, cols, values, held, &full, batch);
    if (!st.ok()) {
      return Status::Error("copy " + name + " rows " + std::to_string(*rows + 1) + "-" +
                           std::to_string(*rows + held) + ": " + st.message());
    }
    *rows += held;
    held = 0;
    return Status::OK();
  };
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    for (size_t c = 0; c < cols.size(); ++c) {
      Value& v = values[size_t(held) * cols.size() + c];
      // Asked before the value is fetched, because SQLite leaves the type undefined once a fetch
      // has converted the value.
      v.type = sqlite3_column_type(q.get(), int(c));
      if (v.type == SQLITE_INTEGER) {
        v.i = sqlite3_column_int64(q.get(), int(c));
      } else if (v.type == SQLITE_FLOAT) {
        v.d = sqlite3_column_double(q.get(), int(c));
      } else if (v.type != SQLITE_NULL) {
        const void* p = v.type == SQLITE_BLOB ? sqlite3_column_blob(q.get(), int(c))
                                              : static_cast<const void*>(sqlite3_column_text(q.get(), int(c)));
        // The length comes after the pointer, since fetching text may convert it and change its
        // size. The bytes are copied because the pointer is good only until the next step. An
        // empty blob gives a null pointer and is kept as empty bytes, not as NULL.
        const int n = sqlite3_column_bytes(q.get(), int(c));
        v.bytes.assign(static_cast<const char*>(p), p != nullptr ? size_t(n) : 0);
      }
    }
    if (++held == batch) {
      if (Status st = flush(); !st.ok()) return st;
    }
  }
  // The loop also ends on a read error, so this comes before the last flush. That flush writes the
  // remaining short batch, or nothing when the row count was an exact multiple of the batch.
  if (rc != SQLITE_DONE) return src.Error("read " + name);
  return flush();
}

}  // namespace

// *copied grows as each table is finished, before anything is committed. After an error it may
// list tables whose rows were not kept, so rely on it only when the result is OK.
Status MigrateToPostgres(const MigrateOptions& options, std::ostream& out, std::vector<MigratedTable>* copied) {
  copied->clear();
  if (options.postgres_dsn.empty()) return Status::Error("postgres_dsn is empty; set the connection string in config.yaml");
  const std::string vec_path = options.vec_library.empty() ? DefaultVecLibraryPath() : options.vec_library;
  // Needed before the file is opened: its vec0 tables can be read only through the extension.
  if (Status st = LoadVecExtension(vec_path); !st.ok()) return Status::Error("load sqlite-vec: " + st.message());

  Source src;
  if (Status st = src.Open(options.sqlite_path); !st.ok()) return st;
  // Used twice: first 1 or 0 for whether sysinfo exists, then the number of finished rows. A
  // failure of the second query counts as not finished, and the result must be exactly 1, so two
  // finished rows are refused as well.
  int64_t finished = 0;
  if (Status st = src.QueryInt("select count(*) from sqlite_master where type='table' and name='sysinfo'", &finished);
      !st.ok()) {
    return st;
  }
  if (finished == 1 &&
      !src.QueryInt("select count(*) from sysinfo where isfinish is not null and isfinish=1", &finished).ok()) {
    finished = 0;
  }
  if (finished != 1) {
    return Status::Error(options.sqlite_path + " is not a complete Tidewell database (no finished sysinfo row)");
  }

  // What to copy: the listed tables the file has; a table of the file beyond the list stops here.
  std::set<std::string> present;
  if (Status st = SourceTables(src, &present); !st.ok()) return st;
  std::vector<const Table*> tables;
  for (const Table& t : options.tables) {
    // erase both tests and marks off: it returns 1 when the file has the table and removes it, so
    // what is left in `present` is what the list does not know. Listed tables the file lacks are
    // skipped and not created.
    if (present.erase(Lower(t.TableName)) != 0) tables.push_back(&t);
  }
  if (!present.empty()) {
    std::string names;
    for (const std::string& n : present) names += (names.empty() ? "" : ", ") + n;
    return Status::Error("the SQLite database holds tables this tool cannot place: " + names);
  }

  PoolOptions pool_options;
  pool_options.backend = Backend::kPostgres;
  pool_options.dsn = options.postgres_dsn;
  // One connection is enough, as all work on the target belongs to a single transaction.
  pool_options.max_open = 1;
  Pool pool(pool_options);
  Conn conn;
  if (Status st = pool.Acquire(&conn); !st.ok()) return Status::Error("connect to postgres_dsn: " + st.message());
  Transaction tx;
  if (Status st = Transaction::Begin(conn, &tx); !st.ok()) return st;
  // A server starting on this database meanwhile waits, then finds it complete.
  if (Status st = conn.Exec("select pg_advisory_xact_lock(?::bigint)", kSeedLockKey); !st.ok()) return st;
  {
    // Looked at only after the lock is held, so tables from a server that was just creating them
    // are seen here. Views in the schema count as well.
    Stmt q;
    bool row = false;
    Status st = conn.QueryRow(
        "select count(*), coalesce(string_agg(table_name, ', ' order by table_name), '') "
        "from information_schema.tables where table_schema=current_schema()",
        &q, &row);
    if (!st.ok()) return st;
    if (q.Int(0) != 0) {
      return Status::Error("the PostgreSQL database is not empty: it holds " + std::to_string(q.Int(0)) +
                           " table(s) (" + q.Text(1) + "); copy into a new, empty database");
    }
  }

  out << "copying " << options.sqlite_path << " into PostgreSQL (" << tables.size() << " tables)" << std::endl;
  for (const Table* t : tables) {
    MigratedTable m{t->TableName};
    if (Status st = CopyTable(src, conn, *t, &m.postgres_rows); !st.ok()) return st;
    out << "  " << t->TableName << ": " << m.postgres_rows << " rows" << std::endl;
    copied->push_back(std::move(m));
  }
  // The copied rows bring their own keys. If the largest is 120, the next generated one must be
  // 121, not 1.
  if (Status st = SyncIdentities(conn); !st.ok()) return Status::Error("move identity sequences: " + st.message());

  // The check: each table counted on both sides, inside both transactions.
  out << std::left << std::setw(22) << "table" << std::right << std::setw(12) << "sqlite" << std::setw(12)
      << "postgresql" << std::endl;
  std::string differ;
  for (MigratedTable& m : *copied) {
    // The source count is still read from the snapshot the rows came from, so a server writing to
    // the file meanwhile causes no difference.
    if (Status st = src.QueryInt("select count(*) from " + Quoted(m.name), &m.sqlite_rows); !st.ok()) return st;
    if (Status st = conn.QueryInt("select count(*) from " + Quoted(m.name), &m.postgres_rows); !st.ok()) return st;
    out << std::left << std::setw(22) << m.name << std::right << std::setw(12) << m.sqlite_rows << std::setw(12)
        << m.postgres_rows << (m.sqlite_rows == m.postgres_rows ? "" : "  differs") << std::endl;
    // Differences are gathered instead of returned at once, so the printed table covers every
    // copied table before the run gives up.
    if (m.sqlite_rows != m.postgres_rows) differ += (differ.empty() ? "" : ", ") + m.name;
  }
  if (!differ.empty()) return Status::Error("counts differ for " + differ + "; nothing was kept");
  if (Status st = tx.Commit(); !st.ok()) return Status::Error("commit: " + st.message());
  return Status::OK();
}

}  // namespace tw::store
