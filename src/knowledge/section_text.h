// The text column of knowledge_b (sectiontxt), written beside sqlite-vec instead of through it.
//
// sqlite-vec keeps a text metadata value in two places: a 16-byte view per row inside the
// column's chunk blob (knowledge_b_metadatachunks02: the byte length as a native int32, then the
// first 12 bytes of the text, zero-padded) and, for a text longer than 12 bytes, the whole text
// in knowledge_b_metadatatext02 under the row's rowid. Its own code for the long case formats
// the SQL of that second write with sqlite3_mprintf and never frees it: every stored section
// leaked 136 bytes, every deleted one 72 (0.1.6 to 0.1.9 alike). So a long text is inserted
// through vec0 as "" and completed here with the same bytes vec0 would have written, and before
// a row is deleted its long text is removed here, so vec0 only ever takes its short path. The
// file stays exactly as vec0 writes it; any sqlite-vec reads it back unchanged.
//
// A writer belongs to one connection lease and one thread; use it inside the write transaction
// that inserts or deletes the rows.
//
// On PostgreSQL knowledge_b is a plain table that takes the whole text: InsertForm gives it all,
// and Complete and Clear have nothing to do.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/status.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {

// Bytes of a text that sqlite-vec keeps inside the view itself; longer texts go to the text table.
inline constexpr size_t kVecTextViewBytes = 12;

class SectionTextWriter {
 public:
  // Prepares the writer's statements on `conn`, which must outlive it.
  static Status Open(const store::Conn& conn, SectionTextWriter* out);

  // What the insert into knowledge_b binds as sectiontxt: the text itself when it fits the view,
  // else "" (Complete writes the rest).
  static std::string_view InsertForm(std::string_view text) {
    return text.size() <= kVecTextViewBytes ? text : std::string_view();
  }
  // What this writer's insert binds: InsertForm on SQLite, the whole text on PostgreSQL.
  std::string_view BindForm(std::string_view text) const { return pg_ ? text : InsertForm(text); }

  // The rowid the latest insert on the connection was given.
  int64_t LastRowid() const;

  // After row `rowid` was inserted with InsertForm(text): stores the text of a long one.
  Status Complete(int64_t rowid, std::string_view text);

  // Before row `rowid` is deleted through vec0: removes its long text and empties its view. A
  // short text, or a rowid vec0 does not know, is left alone.
  Status Clear(int64_t rowid);

 private:
  // Finds the chunk and the place in it of `rowid`; *found false when vec0 has no such row.
  Status Locate(int64_t rowid, bool* found, int64_t* chunk, int64_t* offset);
  // Reads (write false) or writes the 16-byte view at `offset` of chunk `chunk`.
  Status View(int64_t chunk, int64_t offset, bool write, unsigned char* view);

  const store::Conn* conn_ = nullptr;
  bool pg_ = false;
  store::Stmt locate_;
  store::Stmt put_text_;
  store::Stmt del_text_;
};

}  // namespace tw::knowledge
