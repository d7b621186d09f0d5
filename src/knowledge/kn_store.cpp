// The data operations of knowledge documents: head rows in knowledge_h, section rows in the
// vector table knowledge_b, and the section index knowledge_bidx beside it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/person.h"
#include "core/foreground.h"
#include "core/log.h"
#include "knowledge/approx_index.h"
#include "knowledge/dialect.h"
#include "knowledge/index_sync.h"
#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/progress.h"
#include "knowledge/recut.h"
#include "knowledge/routes.h"
#include "knowledge/section_text.h"
#include "knowledge/vector_index.h"
#include "store/change_feed.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"
#include "store/cache.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

constexpr char kCheckNameSql[] = "select count(id) from knowledge_h where dr=0 and name=? and id<>?";
constexpr char kAddHeadSql[] =
    "insert into knowledge_h(name, description, datasize, txtcontent, txtjsonb, createuserid) "
    "values(?,?,?,?,?,?) returning id";
constexpr char kEditHeadSql[] =
    "update knowledge_h set name=?, description=?, datasize=?, txtcontent=?, txtjsonb=?, "
    "modifyuserid=?, modify_time=current_timestamp, ts=current_timestamp "
    "where dr=0 and id=? and ts=?";
constexpr char kDelHeadSql[] =
    "update knowledge_h set dr=1, ts=current_timestamp, modify_time=current_timestamp, modifyuserid=? "
    "where dr=0 and id=? and ts=?";
constexpr char kVersionLiveSql[] = "select count(id) from knowledge_h where dr=0 and id=? and ts=?";
constexpr char kDetailSql[] =
    "select name, description, status, datasize, txtcontent, txtjsonb, create_time, createuserid, "
    "modify_time, modifyuserid, dr, ts from knowledge_h where dr=0 and id=? limit 1";
constexpr char kListSql[] =
    "select id, name, description, status, datasize, create_time, createuserid, modify_time, "
    "modifyuserid, dr, ts from knowledge_h where dr=0";
constexpr char kCountLiveSql[] = "select count(id) from knowledge_h where dr=0";

// The section index (tables.h): section i of a document is the row firstrowid + i.
constexpr char kIndexGetSql[] = "select firstrowid, sections from knowledge_bidx where hid=?";
constexpr char kIndexDelSql[] = "delete from knowledge_bidx where hid=?";
constexpr char kDelSectionByRowidSql[] = "delete from knowledge_b where rowid=? and hid=?";
constexpr char kDelSectionsScanSql[] = "delete from knowledge_b where hid=?";
constexpr char kSectionOwnerSql[] = "select hid from knowledge_b where rowid=?";
constexpr char kSectionsOfDocSql[] = "select rowid from knowledge_b where hid=?";

// Code points of a UTF-8 text (continuation bytes not counted).
size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Log texts of the section steps; add and edit word them differently.
struct StepTexts {
  const char* op;  // "add" or "edit": the progress entry's kind
  const char* split;
  const char* embed;
  const char* prepare;
  const char* insert;
  const char* del;
};
constexpr StepTexts kAddTexts{"add", "Knowledge.Add splitter.TextSplitter failed",
                              "Knowledge.Add embedder.TextEmbedding failed:",
                              "Knowledge.Add tx.Prepare(bodySql) failed", "Knowledge.Add bodyStmt.Exec failed:", ""};
constexpr StepTexts kEditTexts{"edit", "Knowledge.edit splitter.TextSplitter failed",
                               "Knowledge.edit embedder.TextEmbedding failed:",
                               "Knowledge.edit tx.Prepare(bodySql) failed", "Knowledge.edit bodyStmt.Exec failed:",
                               "Knowledge.edit delRowSql.exec failed"};

// A section ready to be written: its text as split, its cut words (what was embedded, and what
// the keyword index holds) and the blob of its vector.
struct ReadySection {
  std::string text;
  std::string cut;
  std::string blob;
};

// Splits the text, cuts every section and embeds the cut texts in batches of
// kEmbedBatchSections. No database work. A section the embedder refuses fails the whole
// document; the log line names the section (counting from 0), its length in characters and the
// embedder's reason (which carries the token count).
Status PrepareSections(const Services& s, const StepTexts& texts, int32_t id, const std::string& name,
                       const std::string& text, std::vector<ReadySection>* out) {
  std::vector<std::string> sections;
  if (Status st = s.splitter->Split(text, &sections); !st.ok()) return log::Failed(texts.split, st);

  ProgressScope progress(s.progress, texts.op, id, name, static_cast<int64_t>(sections.size()));
  out->clear();
  out->reserve(sections.size());
  std::vector<std::string> cut;
  std::vector<std::vector<float>> vecs;
  for (size_t start = 0; start < sections.size(); start += kEmbedBatchSections) {
    const size_t end = std::min(sections.size(), start + kEmbedBatchSections);
    cut.clear();
    for (size_t i = start; i < end; ++i) {
      if (s.foreground != nullptr) s.foreground->StepAside();
      cut.push_back(s.segmenter->WordCutString(sections[i]));
    }
    nlp::EmbedFailure failed;
    if (Status st = s.embedder->EmbedBatch(cut, &vecs, &failed); !st.ok()) {
      // The refused section, with the embedder's own words about it.
      const size_t bad = start + failed.index;
      out->clear();
      return log::Failed(texts.embed, failed.status,
                         {log::Int("section", static_cast<int64_t>(bad)),
                          log::Int("chars", static_cast<int64_t>(CodePointCount(sections[bad])))});
    }
    for (size_t i = start; i < end; ++i) {
      out->push_back({std::move(sections[i]), std::move(cut[i - start]), nlp::SerializeFloat32(vecs[i - start])});
    }
    progress.Update(static_cast<int64_t>(end));
  }
  return Status::OK();
}

// Writes the section rows of document `hid`, their keyword rows and the document's index entry on
// the transaction's connection. A section's text reaches the vector table in the form
// section_text.h describes.
// With `change` (the vector index is on), the rows written are added to it, with their vectors
// and the places vec0 gave them.
Status WriteSections(const store::Conn& conn, const StepTexts& texts, int32_t hid, int32_t userid,
                     const std::vector<ReadySection>& sections, VectorIndex::Change* change,
                     const Foreground* foreground) {
  const KnowledgeSql& sql = SqlFor(conn);
  store::Stmt body;
  SectionTextWriter text;
  KeywordRows keywords;
  Status st = conn.Prepare(sql.put_section, &body);
  if (st.ok()) st = SectionTextWriter::Open(conn, &text);
  if (st.ok()) st = KeywordRows::Open(conn, &keywords);
  if (!st.ok()) return log::Failed(texts.prepare, st);
  int64_t first = 0;
  int64_t last = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (foreground != nullptr) foreground->StepAside();
    const std::string& txt = sections[i].text;
    body.BindAll(hid, static_cast<int64_t>(i), text.BindForm(txt), store::Blob{sections[i].blob}, userid);
    int64_t rowid = 0;
    if (sql.put_section_returns_rowid) {
      bool found = false;
      st = body.Step(&found);
      if (st.ok() && !found) st = Status::Error("section insert gave no rowid");
      if (st.ok()) rowid = body.Int(0);
      body.Reset();
    } else {
      st = body.Exec();
      if (st.ok()) rowid = text.LastRowid();
    }
    if (st.ok()) {
      if (i == 0) first = rowid;
      last = rowid;
      if (change != nullptr) change->added.push_back({rowid, hid, static_cast<int32_t>(i), 0, 0});
      st = text.Complete(rowid, txt);
      if (st.ok()) st = keywords.Put(rowid, sections[i].cut);
    }
    if (!st.ok()) return log::Failed(texts.insert, st);
  }
  if (change != nullptr) {
    if (st = VectorIndex::ReadPlaces(conn, &change->added); !st.ok()) return log::Failed(texts.insert, st);
    change->vectors.resize(sections.size() * VectorIndex::kDims);
    for (size_t i = 0; i < sections.size(); ++i) {
      const std::string& blob = sections[i].blob;
      if (blob.size() != sizeof(float) * VectorIndex::kDims) {
        return log::Failed(texts.insert, Status::Error("vector index: a vector of " + std::to_string(blob.size()) + " bytes"));
      }
      std::memcpy(change->vectors.data() + i * VectorIndex::kDims, blob.data(), blob.size());
    }
  }
  // Rowids are handed out one after another inside the write lock; should they ever not be, the
  // document keeps no index entry and takes the scanning path.
  if (sections.empty() || last - first + 1 == static_cast<int64_t>(sections.size())) {
    st = conn.Exec(sql.put_index, hid, first, static_cast<int64_t>(sections.size()));
  } else {
    st = conn.Exec(kIndexDelSql, hid);
  }
  if (!st.ok()) return log::Failed(texts.insert, st);
  return Status::OK();
}

// Removes every section row of document `hid`, their keyword rows and its index entry: by rowid when the index knows
// the document, else by a scan of the vector table. Each row's long text goes first (see
// section_text.h).
// The rowids removed are added to *removed when it is given (for the vector index).
Status RemoveSections(const store::Conn& conn, int32_t hid, std::vector<int64_t>* removed_rows) {
  int64_t first = 0;
  int64_t count = -1;
  {
    store::Stmt q;
    bool found = false;
    if (Status st = conn.QueryRow(kIndexGetSql, &q, &found, hid); !st.ok()) return st;
    if (found) {
      first = q.Int(0);
      count = q.Int(1);
    }
  }
  SectionTextWriter text;
  if (Status st = SectionTextWriter::Open(conn, &text); !st.ok()) return st;
  KeywordRows keywords;
  if (Status st = KeywordRows::Open(conn, &keywords); !st.ok()) return st;
  bool complete = false;
  if (count >= 0) {
    store::Stmt owner;
    store::Stmt del;
    Status st = conn.Prepare(kSectionOwnerSql, &owner);
    if (st.ok()) st = conn.Prepare(kDelSectionByRowidSql, &del);
    if (!st.ok()) return st;
    int64_t removed = 0;
    for (int64_t r = first; r < first + count; ++r) {
      // Only a row of this document is touched.
      bool mine = false;
      owner.Reset();
      owner.BindAll(r);
      if (st = owner.Step(&mine); !st.ok()) return st;
      mine = mine && owner.Int(0) == hid;
      owner.Reset();
      if (!mine) continue;
      if (st = text.Clear(r); !st.ok()) return st;
      if (st = keywords.Delete(r); !st.ok()) return st;
      int64_t changed = 0;
      del.BindAll(r, hid);
      if (st = del.Exec(&changed); !st.ok()) return st;
      removed += changed;
      if (changed > 0 && removed_rows != nullptr) removed_rows->push_back(r);
    }
    complete = removed == count;
  }
  // No entry, or rows not where it said: the scan finds whatever is left.
  if (!complete) {
    std::vector<int64_t> rows;
    {
      store::Stmt q;
      Status st = conn.Prepare(kSectionsOfDocSql, &q);
      if (!st.ok()) return st;
      q.BindAll(hid);
      for (bool row = true;;) {
        if (st = q.Step(&row); !st.ok()) return st;
        if (!row) break;
        rows.push_back(q.Int(0));
      }
    }
    if (removed_rows != nullptr) removed_rows->insert(removed_rows->end(), rows.begin(), rows.end());
    for (int64_t r : rows) {
      if (Status st = text.Clear(r); !st.ok()) return st;
      if (Status st = keywords.Delete(r); !st.ok()) return st;
    }
    if (Status st = conn.Exec(kDelSectionsScanSql, hid); !st.ok()) return st;
  }
  return conn.Exec(kIndexDelSql, hid);
}

// After a document's sections were stored: when the words changed since they were cut (the
// re-cut was asked for meanwhile and may have passed them), asks for another re-cut.
void RecutIfWordsChanged(const Services& s, uint64_t requests_before) {
  if (s.recut != nullptr && s.recut->Requests() != requests_before) s.recut->Request();
}

// Leases a connection and begins the write transaction.
Status BeginWrite(store::Pool& db, store::Conn* conn, store::Transaction* tx) {
  Status st = db.Acquire(conn);
  if (st.ok()) st = store::Transaction::Begin(*conn, tx);
  return st;
}

// Commits the write and hands its change to the vector index (when there is one), under the
// index's write lock so changes reach it in commit order; a failed commit changes nothing.
Status CommitWrite(store::Transaction* tx, VectorIndex* index, ApproxIndex* approx, const VectorIndex::Change& change) {
  std::unique_lock<std::mutex> order;
  if (index != nullptr) order = index->LockWrites();
  Status st = tx->Commit();
  if (st.ok() && index != nullptr) {
    index->Apply(change);
    if (approx != nullptr) approx->Apply(change);
  }
  return st;
}

}  // namespace

Status CheckNameExist(store::Pool& db, const Knowledge& k) {
  store::Conn conn;
  int64_t n = 0;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.QueryInt(kCheckNameSql, &n, k.Name, k.ID);
  if (!st.ok()) return log::Failed("Knowledge.CheckNameExist db.QueryRow failed", st);
  return n > 0 ? Status::Refused(StatusKNNameExist) : Status::OK();
}

Status Add(const Services& s, Knowledge* k) {
  k->ID = 0;
  store::Pool& db = *s.db;
  if (Status st = CheckNameExist(db, *k); !st.ok()) return st;

  const uint64_t recuts = s.recut != nullptr ? s.recut->Requests() : 0;
  std::vector<ReadySection> sections;
  if (Status st = PrepareSections(s, kAddTexts, 0, k->Name, k->Content.TxtContent, &sections); !st.ok()) return st;

  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, &conn, &tx); !st.ok()) return log::Failed("Knowledge.Add db.Begin failed", st);
  // The name again, now under the write lock: another add may have taken it while this one was
  // embedding.
  {
    int64_t n = 0;
    if (Status st = conn.QueryInt(kCheckNameSql, &n, k->Name, 0); !st.ok()) {
      return log::Failed("Knowledge.CheckNameExist db.QueryRow failed", st);
    }
    if (n > 0) return Status::Refused(StatusKNNameExist);
  }
  int32_t id = 0;
  {
    store::Stmt head;
    bool found = false;
    Status st = conn.QueryRow(kAddHeadSql, &head, &found, k->Name, k->Description, k->Content.DataSize,
                              k->Content.TxtContent, k->Content.TxtJsonb, k->CreateUser.UserID);
    if (st.ok() && !found) st = Status::Error("sql: no rows in result set");
    if (st.ok()) {
      id = static_cast<int32_t>(head.Int(0));
      bool more = false;
      st = head.Step(&more);
    }
    if (!st.ok()) return log::Failed("Knowledge.Add tx.QeuryRow(headSql) failed", st);
  }
  VectorIndex::Change change;
  VectorIndex::Change* indexed = s.vectors != nullptr ? &change : nullptr;
  if (Status st = WriteSections(conn, kAddTexts, id, k->CreateUser.UserID, sections, indexed, s.foreground); !st.ok()) return st;
  if (Status st = store::Announce(s.changes, conn, DocumentNotice("add", id)); !st.ok()) {
    return log::Failed("Knowledge.Add tx.Commit failed", st);
  }
  if (Status st = CommitWrite(&tx, s.vectors, s.approx, change); !st.ok()) return log::Failed("Knowledge.Add tx.Commit failed", st);
  RecutIfWordsChanged(s, recuts);
  k->ID = id;
  return Status::OK();
}

Status Edit(const Services& s, Knowledge* k, int32_t userid) {
  store::Pool& db = *s.db;
  if (Status st = CheckNameExist(db, *k); !st.ok()) return st;
  // A version already gone is answered before any embedding work.
  {
    store::Conn conn;
    int64_t n = 0;
    Status st = db.Acquire(&conn);
    if (st.ok()) st = conn.QueryInt(kVersionLiveSql, &n, k->ID, k->Ts);
    if (!st.ok()) return log::Failed("Knowledge.Edit db.QueryRow failed", st);
    if (n == 0) return Status::Refused(StatusOtherEdit);
  }

  const uint64_t recuts = s.recut != nullptr ? s.recut->Requests() : 0;
  std::vector<ReadySection> sections;
  if (Status st = PrepareSections(s, kEditTexts, k->ID, k->Name, k->Content.TxtContent, &sections); !st.ok()) {
    return st;
  }

  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, &conn, &tx); !st.ok()) return log::Failed("Knowledge.Edit db.Begin failed", st);
  {
    int64_t n = 0;
    if (Status st = conn.QueryInt(kCheckNameSql, &n, k->Name, k->ID); !st.ok()) {
      return log::Failed("Knowledge.CheckNameExist db.QueryRow failed", st);
    }
    if (n > 0) return Status::Refused(StatusKNNameExist);
  }
  int64_t changed = 0;
  {
    store::Stmt head;
    Status st = conn.Prepare(kEditHeadSql, &head);
    if (st.ok()) {
      head.BindAll(k->Name, k->Description, k->Content.DataSize, k->Content.TxtContent, k->Content.TxtJsonb,
                   userid, k->ID, k->Ts);
      st = head.Exec(&changed);
    }
    if (!st.ok()) return log::Failed("Knowledge.Edit tx.Exec(editHeadStmt) failed", st);
  }
  if (changed == 0) return Status::Refused(StatusOtherEdit);  // the transaction rolls back on return
  VectorIndex::Change change;
  if (Status st = RemoveSections(conn, k->ID, &change.removed); !st.ok()) return log::Failed(kEditTexts.del, st);
  VectorIndex::Change* indexed = s.vectors != nullptr ? &change : nullptr;
  if (Status st = WriteSections(conn, kEditTexts, k->ID, userid, sections, indexed, s.foreground); !st.ok()) return st;
  if (Status st = store::Announce(s.changes, conn, DocumentNotice("edit", k->ID)); !st.ok()) {
    return log::Failed("Knowledge.Edit tx.Commit failed", st);
  }
  if (Status st = CommitWrite(&tx, s.vectors, s.approx, change); !st.ok()) return log::Failed("Knowledge.Edit tx.Commit failed", st);
  RecutIfWordsChanged(s, recuts);
  return Status::OK();
}

Status Del(store::Pool& db, Knowledge* k, int32_t userid, VectorIndex* vectors, ApproxIndex* approx,
           const store::ChangeFeed* changes) {
  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, &conn, &tx); !st.ok()) return log::Failed("Knowledge.Del db.Begin failed", st);
  int64_t changed = 0;
  {
    store::Stmt head;
    Status st = conn.Prepare(kDelHeadSql, &head);
    if (st.ok()) {
      head.BindAll(userid, k->ID, k->Ts);
      st = head.Exec(&changed);
    }
    if (!st.ok()) return log::Failed("Knowledge.Del delHeadStmt.Exec failed", st);
  }
  if (changed == 0) return Status::Refused(StatusOtherEdit);
  VectorIndex::Change change;
  if (Status st = RemoveSections(conn, k->ID, &change.removed); !st.ok()) {
    return log::Failed("Knowledge.Del delRowSql.exec failed", st);
  }
  if (Status st = store::Announce(changes, conn, DocumentNotice("del", k->ID)); !st.ok()) {
    return log::Failed("Knowledge.Del tx.Commit failed", st);
  }
  if (Status st = CommitWrite(&tx, vectors, approx, change); !st.ok()) return log::Failed("Knowledge.Del tx.Commit failed", st);
  return Status::OK();
}

Status GetDetailByID(store::Pool& db, store::ByteCache& persons, Knowledge* k) {
  Knowledge got = *k;
  {
    store::Conn conn;
    store::Stmt row;
    bool found = false;
    Status st = db.Acquire(&conn);
    if (st.ok()) st = conn.QueryRow(kDetailSql, &row, &found, k->ID);
    if (!st.ok()) return log::Failed("Knowledge.GetDetailByID db.QueryRow failed:", st);
    if (!found) return Status::Refused(StatusResNoData);
    got.Name = row.Text(0);
    got.Description = row.Text(1);
    got.Status = static_cast<int16_t>(row.Int(2));
    got.Content.DataSize = static_cast<int32_t>(row.Int(3));
    got.Content.TxtContent = row.Text(4);
    got.Content.TxtJsonb = row.Text(5);
    got.CreateDate = row.Text(6);
    got.CreateUser = auth::Person{};
    got.CreateUser.UserID = static_cast<int32_t>(row.Int(7));
    got.ModifyDate = row.Text(8);
    got.ModifyUser = auth::Person{};
    got.ModifyUser.UserID = static_cast<int32_t>(row.Int(9));
    got.Dr = static_cast<int16_t>(row.Int(10));
    got.Ts = row.Text(11);
  }
  *k = std::move(got);
  if (k->CreateUser.UserID > 0) {
    if (Status st = auth::GetPersonInfoByID(db, persons, &k->CreateUser); !st.ok()) return st;
  }
  if (k->ModifyUser.UserID > 0) {
    if (Status st = auth::GetPersonInfoByID(db, persons, &k->ModifyUser); !st.ok()) return st;
  }
  return Status::OK();
}

Status GetKnowledgeList(store::Pool& db, store::ByteCache& persons, std::vector<Knowledge>* list) {
  list->clear();
  std::vector<Knowledge> rows;
  {
    store::Conn conn;
    store::Stmt q;
    Status st = db.Acquire(&conn);
    if (st.ok()) st = conn.Prepare(kListSql, &q);
    if (!st.ok()) return log::Failed("GetKnowledgeList db.Query(sqlStr) failed:", st);
    while (true) {
      bool has_row = false;
      if (st = q.Step(&has_row); !st.ok()) {
        // Rows read so far are answered with the failure, as a failed scan would leave them.
        *list = std::move(rows);
        return log::Failed("GetKnowledgeList rows.Scan failed:", st);
      }
      if (!has_row) break;
      Knowledge k;
      k.ID = static_cast<int32_t>(q.Int(0));
      k.Name = q.Text(1);
      k.Description = q.Text(2);
      k.Status = static_cast<int16_t>(q.Int(3));
      k.Content.DataSize = static_cast<int32_t>(q.Int(4));
      k.CreateDate = q.Text(5);
      k.CreateUser.UserID = static_cast<int32_t>(q.Int(6));
      k.ModifyDate = q.Text(7);
      k.ModifyUser.UserID = static_cast<int32_t>(q.Int(8));
      k.Dr = static_cast<int16_t>(q.Int(9));
      k.Ts = q.Text(10);
      rows.push_back(std::move(k));
    }
  }
  // Persons are looked up after the rows are read, so no connection is held twice at once.
  for (Knowledge& k : rows) {
    if (k.CreateUser.UserID > 0) {
      if (Status st = auth::GetPersonInfoByID(db, persons, &k.CreateUser); !st.ok()) return st;
    }
    if (k.ModifyUser.UserID > 0) {
      if (Status st = auth::GetPersonInfoByID(db, persons, &k.ModifyUser); !st.ok()) return st;
    }
    list->push_back(std::move(k));
  }
  return Status::OK();
}

Status CheckKnowledgeEmpty(store::Pool& db) {
  store::Conn conn;
  int64_t n = 0;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.QueryInt(kCountLiveSql, &n);
  if (!st.ok()) return log::Failed("CheckKnowledgeExist db.QueryRow failed:", st);
  return n == 0 ? Status::Refused(StatusKNEmpty) : Status::OK();
}

}  // namespace tw::knowledge
