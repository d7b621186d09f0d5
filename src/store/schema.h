// The schema: the ordered list of the fourteen tables with their creation statements and seed
// steps. The order is the order of creation and of seeding.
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

// The fourteen tables in creation order.
const std::vector<Table>& Tables();

}  // namespace tw::store
