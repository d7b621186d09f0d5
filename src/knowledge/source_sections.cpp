/*
 * Answers one section of a live document together with its neighbours. The document's head row is
 * checked first, then the section is found through the section index or, failing that, by document
 * and place, and GetContext widens it. These reads share one connection, and the result is built
 * aside and moved to the caller only on success.
 */
#include "knowledge/source_sections.h"

#include <utility>

#include "core/log.h"
#include "knowledge/knowledge.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

constexpr char kDocumentSql[] = "select name from knowledge_h where id=? and dr=0";
// The section's rowid by the section index (section i of a document is row firstrowid + i).
constexpr char kIndexedRowSql[] = "select firstrowid + ? from knowledge_bidx where hid=? and ? < sections";
constexpr char kByRowidSql[] = "select rowid, hid, serialnumber, sectiontxt from knowledge_b where rowid=?";
constexpr char kByPlaceSql[] =
    "select rowid, hid, serialnumber, sectiontxt from knowledge_b where hid=? and serialnumber=? limit 1";

// Reads by position, so both section queries must keep the column order rowid, hid, serialnumber,
// sectiontxt.
void ReadSection(const store::Stmt& row, KnowledgeSection* ks) {
  ks->RowID = static_cast<int32_t>(row.Int(0));
  ks->HID = static_cast<int32_t>(row.Int(1));
  ks->SerialNumber = static_cast<int32_t>(row.Int(2));
  ks->SectionTxt = row.Text(3);
}

// Section `serial` of document `hid`: by the index when it knows the document, else by the
// filtered scan. *found tells whether it exists.
Status FindSection(const store::Conn& conn, int32_t hid, int32_t serial, KnowledgeSection* out, bool* found) {
  *found = false;
  store::Stmt row;
  bool indexed = false;
  // With firstrowid 100 and 5 sections, serial 4 gives row 104; serial 5 fails the bound and goes
  // on to the scan.
  Status st = conn.QueryRow(kIndexedRowSql, &row, &indexed, serial, hid, serial);
  if (!st.ok()) return st;
  if (indexed) {
    // Copied out first, because the next query reuses row.
    const int64_t rowid = row.Int(0);
    st = conn.QueryRow(kByRowidSql, &row, found, rowid);
    if (!st.ok()) return st;
    // The computed rowid is trusted only if the row there names the same document and place;
    // otherwise the scan decides.
    if (*found && row.Int(1) == hid && row.Int(2) == serial) {
      ReadSection(row, out);
      return st;
    }
    *found = false;
  }
  st = conn.QueryRow(kByPlaceSql, &row, found, hid, serial);
  if (st.ok() && *found) ReadSection(row, out);
  return st;
}

}  // namespace

Status StoredSectionSource::Neighbourhood(int32_t hid, int32_t serial, SourceSections* out) const {
  constexpr std::string_view kFailed = "SourceSections db.QueryRow failed:";
  *out = SourceSections{};
  // Ids start at 1 and serials at 0, so anything lower is refused without a query.
  if (hid <= 0 || serial < 0) return Status::Refused(StatusResNoData);
  SourceSections got;
  got.HID = hid;
  std::vector<KnowledgeSection> list;
  {
    // Declared before row, so the statement is destroyed before its connection, and both are gone
    // before the texts are moved.
    store::Conn conn;
    store::Stmt row;
    bool found = false;
    Status st = db_.QueryRow(&conn, kDocumentSql, &row, &found, hid);
    if (!st.ok()) return log::Failed(kFailed, st);
    if (!found) return Status::Refused(StatusResNoData);
    got.Name = row.Text(0);
    KnowledgeSection hit;
    if (st = FindSection(conn, hid, serial, &hit, &found); !st.ok()) return log::Failed(kFailed, st);
    if (!found) return Status::Refused(StatusResNoData);
    if (st = GetContext(conn, hit, &list); !st.ok()) return st;  // reported by GetContext
  }
  for (KnowledgeSection& ks : list) got.Sections.push_back({ks.SerialNumber, std::move(ks.SectionTxt)});
  *out = std::move(got);
  return Status::OK();
}

}  // namespace tw::knowledge
