// The schema: the ordered list of the fourteen tables with their creation statements and seed
// steps. The order is the order of creation and of seeding.
//
// The store defines the tables of the accounts, menus, settings, dictionaries, landing page and
// chat log. A table another module owns (knowledge_h and knowledge_b, defined in knowledge/tables.h)
// keeps its place in the order here by name only; its definition comes in with the start-up
// options (InitOptions::module_tables, filled by that module) and OrderTables puts it in place.
//
// Immutable, built on first use; safe to read from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "store/sqlite_db.h"

namespace tw::store {

struct SeedOptions;

// A table's seed step: fills its rows on the leased connection. On failure it has logged its
// own message and returns the error.
using SeedStep = std::function<Status(const Conn&, const SeedOptions&)>;

struct Table {
  std::string TableName;
  std::string Description;
  std::string CreateSQL;
  SeedStep InitFunc;
  // PostgreSQL's creation statement when PgCreateSql(CreateSQL) cannot make it (a virtual table).
  std::string PgCreateSQL = {};
};

// The fourteen tables in creation order. A table another module owns carries only its name here
// (Description and CreateSQL empty, no InitFunc).
const std::vector<Table>& Tables();

// The fourteen tables in creation order with every module-owned place filled by the definition of
// the same name from `module_tables`. Fails, naming the table, when a place has no complete
// definition or a definition has no place; *out is then empty.
Status OrderTables(const std::vector<Table>& module_tables, std::vector<Table>* out);

// PostgreSQL's form of a creation statement written for SQLite: quoted names in lower case (as
// the statements name them unquoted), an `integer` column that is the AUTOINCREMENT primary key
// becomes an identity column, timestamp and varchar(n) columns become text (their default,
// CURRENT_TIMESTAMP, is translated when the statement runs; see pg_db.h), and numeric(p,s)
// becomes double precision: SQLite enforces neither lengths nor precisions.
std::string PgCreateSql(std::string_view sqlite_sql);

// The creation statement of `t` for the connection's database.
std::string CreateSqlFor(const Conn& conn, const Table& t);

}  // namespace tw::store
