// The statements of the knowledge tables that are not the same on SQLite and PostgreSQL, in one
// place. On SQLite the sections live in the vec0 table knowledge_b and their cut words in the FTS5
// table knowledge_fts. On PostgreSQL knowledge_b is a plain table (rowid an identity key, the
// vector a bytea of the same 2048 bytes; the in-memory VectorIndex is the only vector search),
// and knowledge_fts keeps the cut words with their tokens as a text array (the words split at
// spaces, lower-cased) under a GIN index: a word finds the rows holding it as a whole cut word,
// as FTS5's tokenizer (every printable ASCII character a token character) finds it there.
#pragma once

#include "store/sqlite_db.h"

namespace tw::knowledge {

struct KnowledgeSql {
  // The vector table (PostgreSQL; SQLite's is the vec0 table of tables.cpp).
  const char* sections_table;
  // A section row: hid, serialnumber, sectiontxt, sectionvec, createuserid. On PostgreSQL it
  // answers the new rowid; on SQLite the connection's last insert rowid is read.
  const char* put_section;
  bool put_section_returns_rowid;
  // The section index entry of a document: hid, firstrowid, sections (replacing an older one).
  const char* put_index;
  // Empty index entries for live documents without sections (keeping entries already there).
  const char* fill_empty_index;
  // The keyword table.
  const char* keyword_table;
  // The mark of a re-cut under way (recut): one row, id 1, replaced.
  const char* set_recut;
  // The rows whose cut words hold one word (bound: SQLite the FTS5 expression of the word,
  // PostgreSQL the word), ascending.
  const char* posting;
  bool posting_takes_expression;
  // A re-cut batch with each row's section text (rowid > ?, limit ?: rowid, words, sectiontxt),
  // or nullptr where the text is read row by row (SQLite reads each by its rowid in vec0).
  const char* recut_batch_with_text;
};

const KnowledgeSql& SqlFor(store::Backend backend);
inline const KnowledgeSql& SqlFor(const store::Conn& conn) { return SqlFor(conn.backend()); }

}  // namespace tw::knowledge
