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
};

// The fourteen tables in creation order. A table another module owns carries only its name here
// (Description and CreateSQL empty, no InitFunc).
const std::vector<Table>& Tables();

// The fourteen tables in creation order with every module-owned place filled by the definition of
// the same name from `module_tables`. Fails, naming the table, when a place has no complete
// definition or a definition has no place; *out is then empty.
Status OrderTables(const std::vector<Table>& module_tables, std::vector<Table>* out);

}  // namespace tw::store
