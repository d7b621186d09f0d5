#include "knowledge/tables.h"

#include "knowledge/dialect.h"
#include "knowledge/keyword_index.h"
#include "knowledge/retrieval_settings.h"
#include "store/schema.h"
#include "store/seed.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

constexpr char kKnowledgeH[] = R"(CREATE TABLE "knowledge_h" (
	"id"	integer NOT NULL,
	"name"	varchar(64) not null,
	"description"	varchar(256) DEFAULT '',
	"status"	int DEFAULT 0,
	"datasize"	int DEFAULT 0,
	"txtcontent"	text DEFAULT '',
	"txtjsonb"	text DEFAULT '',
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// vec0 takes sectionvec as the vector column and the other four as metadata columns; it ignores
// the default clauses, and SQLite drops the empty argument after the trailing comma. The order of
// the metadata columns fixes the numbers of their shadow tables (section_text.cpp relies on it).
constexpr char kKnowledgeB[] = R"(create virtual table knowledge_b using vec0 (
	hid int default 0,
	serialnumber int default 0,
	sectiontxt text default '',
	sectionvec float32[512],
	createuserid int default 0,
))";

// The section index: the rowid of a document's section 0 and its number of sections. Section i
// is the row firstrowid + i (the rows of one document are written by one transaction, one after
// the other, so the vector table gives them consecutive rowids).
constexpr char kIndexTableSql[] =
    "create table if not exists knowledge_bidx (\n"
    "\thid integer primary key,\n"
    "\tfirstrowid integer not null,\n"
    "\tsections integer not null\n"
    ")";

}  // namespace

const std::vector<store::Table>& KnowledgeTables() {
  static const std::vector<store::Table> tables = {
      {"knowledge_h", "知识库表头表", kKnowledgeH, store::simpleInitTable},
      {"knowledge_b", "知识库表体表", kKnowledgeB, store::simpleInitTable,
       SqlFor(store::Backend::kPostgres).sections_table},
  };
  return tables;
}

void UseKnowledgeTables(store::InitOptions* options) {
  const std::vector<store::Table>& mine = KnowledgeTables();
  options->module_tables.insert(options->module_tables.end(), mine.begin(), mine.end());
}

Status InitSectionIndex(store::Pool& db) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (!st.ok()) return st;
  bool present = false;
  st = store::TableExists(conn, "knowledge_bidx", &present);
  if (!st.ok() || present) return st;
  store::Transaction tx;
  if (st = store::Transaction::Begin(conn, &tx); !st.ok()) return st;
  // Under the write lock, look again: another server on the same database may have built it
  // meanwhile.
  if (st = store::TableExists(conn, "knowledge_bidx", &present); !st.ok() || present) return st;
  if (st = conn.ExecScript(kIndexTableSql); !st.ok()) return st;
  // One pass over the stored sections; only documents whose rows are consecutive and in serial
  // order get an entry.
  st = conn.Exec(
      "insert into knowledge_bidx(hid, firstrowid, sections) "
      "select hid, min(rowid), count(*) from knowledge_b group by hid "
      "having max(rowid) - min(rowid) + 1 = count(*) and min(serialnumber) = 0 "
      "and max(serialnumber) = count(*) - 1 and sum(rowid - serialnumber) = count(*) * min(rowid)");
  if (!st.ok()) return st;
  // Live documents without sections get an empty entry, so deleting them scans nothing.
  st = conn.Exec(SqlFor(conn).fill_empty_index);
  if (!st.ok()) return st;
  return tx.Commit();
}

const std::vector<store::Table>& StartupTables() {
  static const std::vector<store::Table> tables = {
      {"knowledge_bidx", "", kIndexTableSql, nullptr, kIndexTableSql},
      {"knowledge_fts", "", SqlFor(store::Backend::kSqlite).keyword_table, nullptr,
       SqlFor(store::Backend::kPostgres).keyword_table},
      {"knowledge_ftsstate", "", KeywordStateTableSql(), nullptr, KeywordStateTableSql()},
      {"retrievalparams", "", RetrievalSettingsTableSql(false), nullptr, RetrievalSettingsTableSql(true)},
  };
  return tables;
}

}  // namespace tw::knowledge
