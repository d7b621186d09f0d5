// Section texts beside sqlite-vec: the view in the chunk blob and the long-text table, written
// with the bytes vec0 itself would write (see section_text.h for why).
#include "knowledge/section_text.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace tw::knowledge {
namespace {

// sectiontxt is the third metadata column of knowledge_b (hid, serialnumber, sectiontxt,
// createuserid), so its shadow tables carry the number 02.
constexpr char kChunkTable[] = "knowledge_b_metadatachunks02";
constexpr char kChunkColumn[] = "data";
constexpr char kLocateSql[] = "select chunk_id, chunk_offset from knowledge_b_rowids where rowid=?";
constexpr char kPutTextSql[] = "insert into knowledge_b_metadatatext02(rowid, data) values(?,?)";
constexpr char kDelTextSql[] = "delete from knowledge_b_metadatatext02 where rowid=?";
// A view: the text's byte length (int32, native order, as vec0 copies it) and its first bytes.
constexpr int kViewBytes = 16;
static_assert(kViewBytes == sizeof(int32_t) + kVecTextViewBytes);

Status SqliteError(sqlite3* db, const char* what) {
  return Status::Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

Status SectionTextWriter::Open(const store::Conn& conn, SectionTextWriter* out) {
  SectionTextWriter w;
  w.conn_ = &conn;
  // No statement is prepared here; pg_ makes Complete and Clear return before they would touch
  // one.
  if (conn.backend() == store::Backend::kPostgres) {
    w.pg_ = true;
    *out = std::move(w);
    return Status::OK();
  }
  Status st = conn.Prepare(kLocateSql, &w.locate_);
  if (st.ok()) st = conn.Prepare(kPutTextSql, &w.put_text_);
  if (st.ok()) st = conn.Prepare(kDelTextSql, &w.del_text_);
  if (!st.ok()) return st;
  *out = std::move(w);
  return Status::OK();
}

// Read it straight after the section's insert: a later insert on the same connection replaces the
// value.
int64_t SectionTextWriter::LastRowid() const { return sqlite3_last_insert_rowid(conn_->raw()); }

// *chunk and *offset are written only when the row is found. The closing reset ends the read, so
// the statement holds no open cursor while the blob or the text table is written.
Status SectionTextWriter::Locate(int64_t rowid, bool* found, int64_t* chunk, int64_t* offset) {
  locate_.Reset();
  locate_.BindAll(rowid);
  Status st = locate_.Step(found);
  if (st.ok() && *found) {
    *chunk = locate_.Int(0);
    *offset = locate_.Int(1);
  }
  locate_.Reset();
  return st;
}

// The offset counts rows, not bytes: offset 3 covers bytes 48 to 63 of the chunk's blob.
Status SectionTextWriter::View(int64_t chunk, int64_t offset, bool write, unsigned char* view) {
  sqlite3* db = conn_->raw();
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", kChunkTable, kChunkColumn, chunk, write ? 1 : 0, &blob) != SQLITE_OK) {
    Status st = SqliteError(db, "open section text view");
    // A failed open leaves the handle null, and closing null does nothing.
    sqlite3_blob_close(blob);
    return st;
  }
  const int64_t at = offset * kViewBytes;
  // Starts as a failure, so an offset outside the blob reaches neither the read nor the write.
  int rc = SQLITE_RANGE;
  if (offset >= 0 && at + kViewBytes <= sqlite3_blob_bytes(blob)) {
    rc = write ? sqlite3_blob_write(blob, view, kViewBytes, static_cast<int>(at))
               : sqlite3_blob_read(blob, view, kViewBytes, static_cast<int>(at));
  }
  Status st = rc == SQLITE_OK ? Status::OK() : SqliteError(db, write ? "write section text view" : "read section text view");
  // The handle is released even when closing reports an error; an earlier read or write error
  // takes precedence over it.
  if (sqlite3_blob_close(blob) != SQLITE_OK && st.ok()) st = SqliteError(db, "close section text view");
  return st;
}

// A 20-byte text gets a view holding the length 20 and its first 12 bytes, and all 20 bytes go to
// the text table. A 12-byte text was already stored whole by the insert.
Status SectionTextWriter::Complete(int64_t rowid, std::string_view text) {
  if (pg_ || text.size() <= kVecTextViewBytes) return Status::OK();
  if (text.size() > static_cast<size_t>(INT32_MAX)) return Status::Error("section text too long");
  bool found = false;
  int64_t chunk = 0;
  int64_t offset = 0;
  if (Status st = Locate(rowid, &found, &chunk, &offset); !st.ok()) return st;
  if (!found) return Status::Error("section row " + std::to_string(rowid) + " not in knowledge_b_rowids");
  unsigned char view[kViewBytes] = {};
  const int32_t length = static_cast<int32_t>(text.size());
  std::memcpy(view, &length, sizeof length);
  // Copying a fixed 12 bytes stays in bounds because shorter texts have returned above.
  std::memcpy(view + sizeof length, text.data(), kVecTextViewBytes);
  // The view and the text row belong together. If the second write fails, the view already
  // announces a long text that has no row, so the surrounding transaction must be rolled back.
  if (Status st = View(chunk, offset, true, view); !st.ok()) return st;
  put_text_.BindAll(rowid, text);
  return put_text_.Exec();
}

Status SectionTextWriter::Clear(int64_t rowid) {
  if (pg_) return Status::OK();
  bool found = false;
  int64_t chunk = 0;
  int64_t offset = 0;
  // An unknown rowid returns OK here, since st is still OK; a failed lookup returns its fault.
  if (Status st = Locate(rowid, &found, &chunk, &offset); !st.ok() || !found) return st;
  unsigned char view[kViewBytes] = {};
  if (Status st = View(chunk, offset, false, view); !st.ok()) return st;
  int32_t length = 0;
  std::memcpy(&length, view, sizeof length);
  // The length in the view decides whether a text row exists: up to 12 bytes there is none to
  // remove.
  if (length <= static_cast<int32_t>(kVecTextViewBytes)) return Status::OK();
  // A zero length makes the later delete through vec0 treat the row as a short text.
  std::memset(view, 0, sizeof view);
  if (Status st = View(chunk, offset, true, view); !st.ok()) return st;
  del_text_.BindAll(rowid);
  return del_text_.Exec();
}

}  // namespace tw::knowledge
