// What the two dictionary tables (userdefineword, userdefinestopword) have in common: the name
// check, add and edit of a row, the soft delete of one row or of a batch with the stored text
// read back, and listings with the creator / modifier summaries of their rows.
//
// Stateless; every function leases its own connection from the pool it is given and may run on
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/person.h"
#include "core/result_codes.h"
#include "core/status.h"
#include "store/cache.h"
#include "store/change_feed.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {

// One of the two tables: its name and the column that holds the word's text. Both are fixed
// names written in the program, never input.
// `notice` is what a write announces to the other servers sharing the database (each replays the
// table into its segmenter).
struct WordTable {
  const char* table;
  const char* text_column;
  const char* notice;
};
inline constexpr WordTable kWordTable{"userdefineword", "word", "udw"};
inline constexpr WordTable kStopWordTable{"userdefinestopword", "stopword", "udsw"};

// Which row to soft-delete: its id and the version the client read.
struct RowVersion {
  int32_t id = 0;
  std::string ts;
};

// Soft-deletes the live row `row.id` whose version is still `row.ts` (dr 1, modifier `userid`,
// modify_time and ts now) and reads back the text the row held into *stored. Log lines start
// with `op` ("UserDefineWord.Delete"). Returns 0; 10001 when no live row has that id and
// version (nothing logged); 90902 on a database failure. *stored is set only on 0.
// Every write of these helpers announces t.notice on `changes` (null: none) with its commit.
Status SoftDeleteRow(store::Pool& db, const WordTable& t, std::string_view op, int32_t userid,
                        const RowVersion& row, std::string* stored, const store::ChangeFeed* changes = nullptr);

// Soft-deletes every row of `rows` in one transaction, all or nothing, and reads back the texts
// the rows held into *stored (in list order). Log lines start with `op` ("DeleteUDWs"). Returns
// 0; 10001 when one row is no longer live with its version (the whole batch rolled back);
// 90902 on a database failure, the failing commit included (nothing of the batch kept). An
// empty list gives 0. *stored is set only on 0.
Status SoftDeleteRows(store::Pool& db, const WordTable& t, std::string_view op, int32_t userid,
                         const std::vector<RowVersion>& rows, std::vector<std::string>* stored,
                         const store::ChangeFeed* changes = nullptr);

// The name check of an add or edit on conn: whether a live row other than `id` holds `text`.
// Log lines start with `op` ("UserDefineWord.CheckNameExist"). Returns 0; `exists` when such a
// row is there; 90902 on a database failure.
Status CheckTextOn(const store::Conn& conn, const WordTable& t, std::string_view op,
                      const std::string& text, int32_t id, ResStatus exists);

// Adds a row in one write transaction, so that two adds of the same text arriving together
// cannot both pass the name check: check(conn), then insert(conn, &id) (an insert returning the
// new id), then the commit. Log lines start with `op` ("UserDefineWord.Add"). Returns 0 with
// *id set; the check's status; 90902 on a database failure (nothing kept).
Status AddRow(store::Pool& db, const WordTable& t, std::string_view op,
                 const std::function<Status(const store::Conn&)>& check,
                 const std::function<Status(const store::Conn&, int64_t*)>& insert, int32_t* id,
                 const store::ChangeFeed* changes = nullptr);

// Edits row `row.id` in one write transaction: check(conn) (the name check), the text the row
// holds at version `row.ts` read into *stored, then update_sql (bound by bind; it must match on
// id, ts and dr=0) run and committed. Log lines start with `op` ("UserDefineWord.Edit"). Returns
// 0; the check's status; 10001 (INFO line) when no live row has that id and version; 90902 on a
// database failure, the failing commit included (nothing kept). *stored is set only on 0.
Status EditRow(store::Pool& db, const WordTable& t, std::string_view op, const RowVersion& row,
                  const char* update_sql,
                  const std::function<Status(const store::Conn&)>& check,
                  const std::function<void(store::Stmt&)>& bind, std::string* stored,
                  const store::ChangeFeed* changes = nullptr);

// Fills *p with the summary of user `id` when `id` is above 0 (else leaves it as it is), through
// the person cache. Returns the lookup's status: 0, or the failing one.
Status FillPerson(store::Pool& db, store::ByteCache& persons, int32_t id, auth::Person* p);

// Runs the listing query `sql` and hands each result row to read_row. Log lines start with
// `op` ("GetUDWList"). Returns 0, or 90902 when the query or a step fails (the rows before the
// failure have been handed over).
Status ReadListRows(store::Pool& db, const char* sql, std::string_view op,
                       const std::function<void(const store::Stmt&)>& read_row);

// A listing of a table's rows (id, text, ..., createuser, modifyuser): runs `sql`, reads each
// row with read_row, then fills the creator and modifier summaries. The summaries are looked
// up after the rows are read, so one listing holds one connection. Returns 0; 90904 when there
// are no rows; 90902 when reading fails, with the rows read so far in *out; the failing
// lookup's status, with the rows before the failing one in *out.
template <class Row>
Status ListRows(store::Pool& db, store::ByteCache& persons, const char* sql, std::string_view op,
                   void (*read_row)(const store::Stmt&, Row*), std::vector<Row>* out) {
  out->clear();
  std::vector<Row> rows;
  const Status read =
      ReadListRows(db, sql, op, [&](const store::Stmt& stmt) { read_row(stmt, &rows.emplace_back()); });
  if (!read.ok()) {
    *out = std::move(rows);
    return read;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& w = rows[i];
    Status rs = FillPerson(db, persons, w.createuser.UserID, &w.createuser);
    if (rs.ok()) rs = FillPerson(db, persons, w.modifyuser.UserID, &w.modifyuser);
    if (!rs.ok()) {
      rows.resize(i);
      *out = std::move(rows);
      return rs;
    }
  }
  if (rows.empty()) return Status::Refused(StatusResNoData);
  *out = std::move(rows);
  return Status::OK();
}

}  // namespace tw::dictionary
