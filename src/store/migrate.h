// Moving an installation's SQLite database into an empty PostgreSQL database: every table the
// server keeps, row for row (sections with their vectors and rowids, keyword rows, accounts,
// words, settings, chat log, the system row with the key pair), created and filled in one
// PostgreSQL transaction and checked by counting each table on both sides before it commits.
//
// The source is read inside one SQLite read transaction, so a server still running on the file
// cannot tear the copy; the target is refused unless its schema holds no table at all, and a
// failure anywhere (a bad value, a lost connection, a count that differs) rolls everything back:
// the PostgreSQL database is then as empty as before.
//
// Thread safety: one call runs on the calling thread and shares nothing.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/status.h"
#include "store/schema.h"

namespace tw::store {

// Rows bound into one insert statement (fewer round trips; a batch of sections is about 0.6 MB).
inline constexpr int kMigrateBatchRows = 256;
// Parameters one insert statement binds at most (PostgreSQL's protocol allows 65535).
inline constexpr int kMigrateMaxParams = 8192;

struct MigrateOptions {
  // The SQLite database file (tidewell.db in the server's working folder).
  std::string sqlite_path;
  // The libpq connection string or URI of the empty target database.
  std::string postgres_dsn;
  // The sqlite-vec library; empty means vec0.so beside the executable.
  std::string vec_library;
  // Every table the server keeps, in creation order: CreateSQL is the SQLite form (used to tell
  // virtual tables, whose shadow tables are not copied), PgCreateSQL the PostgreSQL creation
  // statements when PgCreateSql(CreateSQL) cannot make them. A table of the list that the SQLite
  // file lacks is neither created nor copied (the server's start-up makes it as it does for any
  // older database); a table of the file that is not in the list stops the copy, as its rows
  // would be lost.
  std::vector<Table> tables;
};

// What was copied, per table.
struct MigratedTable {
  std::string name;
  int64_t sqlite_rows = 0;
  int64_t postgres_rows = 0;
};

// Copies the SQLite database into PostgreSQL as described above, then moves every identity
// sequence past the copied keys. Writes its progress and the per-table counts to `out`. On
// failure nothing stays in PostgreSQL and the error says what failed (a missing file, a
// connection refused, a database that is not empty, the table and row batch that could not be
// written, a count that differs); *copied then holds the tables finished before it.
Status MigrateToPostgres(const MigrateOptions& options, std::ostream& out, std::vector<MigratedTable>* copied);

}  // namespace tw::store
