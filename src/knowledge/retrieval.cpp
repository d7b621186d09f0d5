// Retrieval: a question's nearest sections, each widened by its neighbours in its own document.
#include <iostream>
#include <source_location>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "knowledge/knowledge.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

constexpr char kNearestSql[] =
    "select rowid, hid, serialnumber, sectiontxt, distance from knowledge_b "
    "where sectionvec match ? and k = ? order by distance";
constexpr char kByRowidSql[] = "select rowid, hid, serialnumber, sectiontxt from knowledge_b where rowid=?";
constexpr char kByPlaceSql[] =
    "select rowid, hid, serialnumber, sectiontxt from knowledge_b where hid=? and serialnumber=? limit 1";
constexpr char kSectionCountSql[] = "select sections from knowledge_bidx where hid=?";

// The steps of retrieval that can fail.
enum class Step {
  kEmbed,     // embedding the cut question
  kSearch,    // the nearest-neighbour query
  kScan,      // reading a hit
  kContext,   // widening a hit by its neighbours (GetContext has reported its own step)
  kPrepare,   // GetContext: preparing the neighbour lookups, reading the section count
  kPrevious,  // GetContext: the previous section
  kNext,      // GetContext: the next section
};

// How a failed step is reported: the first steps of a question (embedding, the search) as one
// line "<text> <error>" on standard output, the others as an ERROR entry with the error.
struct StepReport {
  const char* text;
  bool on_stdout;
};

constexpr StepReport ReportOf(Step step) {
  switch (step) {
    case Step::kEmbed: return {"embedder.TextEmbedding failed:", true};
    case Step::kSearch: return {"db.Query failed:", true};
    case Step::kScan: return {"QueryContent rows.Scan failed:", false};
    case Step::kContext: return {"QueryContent GetContext failed:", false};
    case Step::kPrepare: return {"KnowledgeSection db.Prepare failed:", false};
    case Step::kPrevious: return {"KnowledgeSection preKs stmt.QueryRow failed:", false};
    case Step::kNext: return {"KnowledgeSection nextKs stmt.QueryRow failed:", false};
  }
  return {"retrieval failed:", false};
}

// The one place retrieval reports a failure: once, as its step says; hands the failure back.
// The log entry names the caller's line.
Status Failed(Step step, Status st, std::source_location where = std::source_location::current()) {
  const StepReport report = ReportOf(step);
  if (report.on_stdout) {
    std::cout << report.text << " " << st.message() << std::endl;
    return st;
  }
  return log::Failed(log::Msg(report.text, where), std::move(st));
}

void ReadSection(const store::Stmt& row, KnowledgeSection* ks) {
  ks->RowID = static_cast<int32_t>(row.Int(0));
  ks->HID = static_cast<int32_t>(row.Int(1));
  ks->SerialNumber = static_cast<int32_t>(row.Int(2));
  ks->SectionTxt = row.Text(3);
}

// The neighbour lookups of one hit, on one connection.
class Neighbours {
 public:
  Neighbours(const store::Conn& conn, NeighbourPath path) : conn_(conn), path_(path) {}

  Status Prepare() {
    Status st = conn_.Prepare(kByPlaceSql, &by_place_);
    if (st.ok() && path_ == NeighbourPath::kRowid) st = conn_.Prepare(kByRowidSql, &by_rowid_);
    // A database whose section index is not built yet is read without it.
    if (st.ok() && path_ == NeighbourPath::kRowid) has_index_ = conn_.Prepare(kSectionCountSql, &count_).ok();
    return st;
  }

  // The number of sections of document hid by the index; -1 when the index does not know it.
  Status SectionCount(int32_t hid, int64_t* n) {
    *n = -1;
    if (!has_index_) return Status::OK();
    count_.BindAll(hid);
    bool found = false;
    Status st = count_.Step(&found);
    if (st.ok() && found) *n = count_.Int(0);
    count_.Reset();
    return st;
  }

  // Section `serial` of document `hid`, expected at `rowid`: *found tells whether it exists.
  Status Find(int64_t rowid, int32_t hid, int32_t serial, KnowledgeSection* out, bool* found) {
    *found = false;
    if (path_ == NeighbourPath::kRowid && rowid > 0) {
      by_rowid_.BindAll(rowid);
      bool row = false;
      Status st = by_rowid_.Step(&row);
      if (st.ok() && row && by_rowid_.Int(1) == hid && by_rowid_.Int(2) == serial) {
        ReadSection(by_rowid_, out);
        *found = true;
      }
      by_rowid_.Reset();
      if (!st.ok() || *found) return st;
    }
    by_place_.BindAll(hid, serial);
    Status st = by_place_.Step(found);
    if (st.ok() && *found) ReadSection(by_place_, out);
    by_place_.Reset();
    return st;
  }

 private:
  const store::Conn& conn_;
  const NeighbourPath path_;
  store::Stmt by_rowid_;
  store::Stmt by_place_;
  store::Stmt count_;
  bool has_index_ = false;
};

}  // namespace

Status GetContext(const store::Conn& conn, const KnowledgeSection& hit, std::vector<KnowledgeSection>* out,
                  NeighbourPath path) {
  out->clear();
  Neighbours nb(conn, path);
  if (Status st = nb.Prepare(); !st.ok()) return Failed(Step::kPrepare, st);
  int64_t sections = -1;
  if (Status st = nb.SectionCount(hit.HID, &sections); !st.ok()) return Failed(Step::kPrepare, st);
  std::vector<KnowledgeSection> list;
  if (hit.SerialNumber > 0) {
    KnowledgeSection prev;
    bool found = false;
    if (Status st = nb.Find(int64_t{hit.RowID} - 1, hit.HID, hit.SerialNumber - 1, &prev, &found); !st.ok()) {
      return Failed(Step::kPrevious, st);
    }
    if (found) list.push_back(std::move(prev));
  }
  list.push_back(hit);
  // The index says whether a next section exists at all; the last section of a document then
  // costs no lookup.
  if (sections < 0 || int64_t{hit.SerialNumber} + 1 < sections) {
    KnowledgeSection next;
    bool found = false;
    if (Status st = nb.Find(int64_t{hit.RowID} + 1, hit.HID, hit.SerialNumber + 1, &next, &found); !st.ok()) {
      return Failed(Step::kNext, st);
    }
    if (found) list.push_back(std::move(next));
  }
  *out = std::move(list);
  return Status::OK();
}

Status QueryContent(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, std::string_view question,
                    std::string* context) {
  context->clear();
  const std::string cut = seg.WordCutString(question);
  std::vector<float> vec;
  if (Status st = emb.Embed(cut, &vec); !st.ok()) return Failed(Step::kEmbed, st);
  const std::string blob = nlp::SerializeFloat32(vec);

  store::Conn conn;
  std::vector<KnowledgeSection> hits;
  {
    store::Stmt q;
    Status st = db.Acquire(&conn);
    if (st.ok()) st = conn.Prepare(kNearestSql, &q);
    bool row = false;
    if (st.ok()) {
      q.BindAll(store::Blob{blob}, kNearestHits);
      st = q.Step(&row);  // runs the search
    }
    if (!st.ok()) return Failed(Step::kSearch, st);
    while (row) {
      KnowledgeSection ks;
      ReadSection(q, &ks);
      ks.Distance = q.Double(4);
      hits.push_back(std::move(ks));
      if (st = q.Step(&row); !st.ok()) return Failed(Step::kScan, st);
    }
  }

  std::vector<KnowledgeSection> collected;
  for (const KnowledgeSection& hit : hits) {
    std::vector<KnowledgeSection> ctx;
    if (Status st = GetContext(conn, hit, &ctx); !st.ok()) return Failed(Step::kContext, st);
    for (KnowledgeSection& ks : ctx) collected.push_back(std::move(ks));
  }

  std::string text;
  std::unordered_set<int32_t> used;
  for (const KnowledgeSection& ks : collected) {
    if (used.insert(ks.RowID).second) text += ks.SectionTxt;
  }
  *context = std::move(text);
  return Status::OK();
}

}  // namespace tw::knowledge
