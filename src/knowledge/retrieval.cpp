// Retrieval: a question's nearest sections, each widened by its neighbours in its own document.
#include <algorithm>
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
constexpr char kDocNameSql[] = "select name from knowledge_h where id=?";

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

namespace {

// The question's cut: its words as WordCutString gives them, the follow-up's previous question
// first. *cut is what is embedded; *words are its pieces, each once, in order of first appearance.
void CutQuestion(const nlp::Segmenter& seg, const RetrievalQuery& q, std::string* cut, std::vector<std::string>* words) {
  *cut = seg.WordCutString(q.question);
  if (!q.previous.empty()) {
    std::string before = seg.WordCutString(q.previous);
    if (!before.empty() && !cut->empty()) before += ' ';
    *cut = before + *cut;
  }
  words->clear();
  std::unordered_set<std::string_view> seen;
  for (std::string_view rest = *cut; !rest.empty();) {
    const size_t sp = rest.find(' ');
    const std::string_view w = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (!w.empty() && seen.insert(w).second) words->emplace_back(w);
  }
}

// One candidate section of a retrieval, with what each leg said of it.
struct Candidate {
  KnowledgeSection ks;
  double vectorscore = 0;
  double keywordscore = 0;
  int vector_rank = 0;   // 1-based place in the vector list; 0: not in it
  int keyword_rank = 0;  // 1-based place in the keyword list; 0: not in it
  double score = 0;
};

// The vector leg: the k nearest sections of the embedded cut, nearest first.
Status VectorLeg(const store::Conn& conn, const std::string& blob, int k, std::vector<Candidate>* out) {
  store::Stmt q;
  Status st = conn.Prepare(kNearestSql, &q);
  bool row = false;
  if (st.ok()) {
    q.BindAll(store::Blob{blob}, k);
    st = q.Step(&row);  // runs the search
  }
  if (!st.ok()) return Failed(Step::kSearch, st);
  while (row) {
    Candidate c;
    ReadSection(q, &c.ks);
    c.ks.Distance = q.Double(4);
    // The vectors are of unit length: |a-b|² = 2 - 2 cos(a,b).
    c.vectorscore = 1 - c.ks.Distance * c.ks.Distance / 2;
    c.vector_rank = static_cast<int>(out->size()) + 1;
    out->push_back(std::move(c));
    if (st = q.Step(&row); !st.ok()) return Failed(Step::kScan, st);
  }
  return Status::OK();
}

}  // namespace

Status RetrieveSections(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, const RetrievalQuery& q,
                        Retrieval* out, RetrieveDetail detail) {
  *out = Retrieval{};
  std::string cut;
  std::vector<std::string> words;
  CutQuestion(seg, q, &cut, &words);
  std::vector<float> vec;
  if (Status st = emb.Embed(cut, &vec); !st.ok()) return Failed(Step::kEmbed, st);
  const std::string blob = nlp::SerializeFloat32(vec);
  const int want = q.hits > 0 ? q.hits : kNearestHits;

  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) return Failed(Step::kSearch, st);
  std::vector<Candidate> hits;
  if (Status st = VectorLeg(conn, blob, want, &hits); !st.ok()) return st;
  for (Candidate& c : hits) c.score = c.vectorscore;

  std::vector<KnowledgeSection> collected;
  for (const Candidate& hit : hits) {
    std::vector<KnowledgeSection> ctx;
    if (Status st = GetContext(conn, hit.ks, &ctx); !st.ok()) return Failed(Step::kContext, st);
    for (KnowledgeSection& ks : ctx) collected.push_back(std::move(ks));
  }

  std::string text;
  std::unordered_set<int32_t> used;
  for (const KnowledgeSection& ks : collected) {
    if (used.insert(ks.RowID).second) text += ks.SectionTxt;
  }

  Retrieval r;
  r.context = std::move(text);
  if (detail == RetrieveDetail::kHits) {
    store::Stmt name;
    const bool names = conn.Prepare(kDocNameSql, &name).ok();
    for (Candidate& c : hits) {
      Hit h;
      h.rowid = c.ks.RowID;
      h.hid = c.ks.HID;
      h.serialnumber = c.ks.SerialNumber;
      h.sectiontxt = std::move(c.ks.SectionTxt);
      h.score = c.score;
      h.vectorscore = c.vectorscore;
      h.keywordscore = c.keywordscore;
      if (names) {
        name.BindAll(h.hid);
        bool found = false;
        if (name.Step(&found).ok() && found) h.name = name.Text(0);
        name.Reset();
      }
      r.hits.push_back(std::move(h));
    }
    if (q.min_relevance > 0) {
      r.relevant = std::any_of(r.hits.begin(), r.hits.end(),
                               [&](const Hit& h) { return h.vectorscore >= q.min_relevance; });
    }
    r.words = std::move(words);
  }
  *out = std::move(r);
  return Status::OK();
}

Status QueryContent(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, std::string_view question,
                    std::string* context) {
  context->clear();
  Retrieval r;
  Status st = RetrieveSections(db, seg, emb, RetrievalQuery{.question = question}, &r, RetrieveDetail::kContext);
  if (st.ok()) *context = std::move(r.context);
  return st;
}

}  // namespace tw::knowledge
