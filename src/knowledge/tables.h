// The tables of the knowledge base, owned here: knowledge_h (one head row per document),
// knowledge_b (the sqlite-vec table of sections: vector, document, place, text, creator; its
// text column is written beside vec0, see section_text.h) and the section index knowledge_bidx.
//
// knowledge_h and knowledge_b are created with the rest of a new database, at their places in the
// store's creation order (store/schema.h): UseKnowledgeTables hands their definitions to
// store::Init. The section index is this module's own start-up step, InitSectionIndex, run once
// the database is open.
//
// The definitions are immutable; InitSectionIndex runs on the start-up thread.
#pragma once

#include <vector>

#include "core/status.h"
#include "store/database.h"
#include "store/schema.h"

namespace tw::knowledge {

// knowledge_h and knowledge_b, in creation order, with their seed steps (none adds rows).
const std::vector<store::Table>& KnowledgeTables();

// Adds KnowledgeTables() to options->module_tables.
void UseKnowledgeTables(store::InitOptions* options);

// Start-up step: creates the section index when the database has none and fills it from the
// sections already stored (one scan of knowledge_b, only that once). A document whose sections
// do not occupy consecutive rowids gets no entry and keeps the scanning path. Logs nothing; the
// caller reports a failure.
Status InitSectionIndex(store::Pool& db);

// The tables this module makes at start beside the seeded ones (the section index, the keyword
// index and its re-cut mark, the retrieval settings), each with its SQLite creation statement
// (CreateSQL) and PostgreSQL's (PgCreateSQL), for copying a database from SQLite into PostgreSQL
// (store/migrate.h). They have no seed step: start-up makes them when missing.
const std::vector<store::Table>& StartupTables();

}  // namespace tw::knowledge
