// Retrieval: a question's nearest sections, each widened by its neighbours in its own document.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <source_location>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "knowledge/approx_index.h"
#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/vector_index.h"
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
constexpr char kKeywordRowSql[] = "select words from knowledge_fts where rowid=?";

// The steps of retrieval that can fail.
enum class Step {
  kEmbed,     // embedding the cut question
  kSearch,    // the nearest-neighbour query
  kKeyword,   // the keyword query (hybrid and keyword modes)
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
    case Step::kKeyword: return {"QueryContent keyword search failed:", false};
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
  bool loaded = true;    // ks holds the section (false: only its rowid is known yet)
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

// The vector leg by the in-memory index: the same sections, distances and order as VectorLeg's
// query; each hit's text is read by its rowid. A hit whose row is gone (deleted after the index
// was read) is dropped. The approximate index answers instead whenever it can (its sections come
// with the same distances and in the same order, but one may be missed).
Status IndexedVectorLeg(const store::Conn& conn, const VectorIndex& index, const ApproxIndex* approx,
                        const std::vector<float>& vec, int k, std::vector<Candidate>* out) {
  std::vector<NearestSection> nearest;
  if (approx == nullptr || !approx->Nearest(vec.data(), k, &nearest)) index.Nearest(vec.data(), k, &nearest);
  if (nearest.empty()) return Status::OK();
  store::Stmt section;
  if (Status st = conn.Prepare(kByRowidSql, &section); !st.ok()) return Failed(Step::kSearch, st);
  for (const NearestSection& n : nearest) {
    section.BindAll(n.rowid);
    bool found = false;
    if (Status st = section.Step(&found); !st.ok()) return Failed(Step::kScan, st);
    if (found) {
      Candidate c;
      ReadSection(section, &c.ks);
      c.ks.Distance = n.distance;
      c.vectorscore = 1 - c.ks.Distance * c.ks.Distance / 2;
      c.vector_rank = static_cast<int>(out->size()) + 1;
      out->push_back(std::move(c));
    }
    section.Reset();
  }
  return Status::OK();
}

// The keyword leg: the k best sections for the question's words, best first, each with its
// keyword score (see KeywordScores). Only the rowids are known yet (loaded false): the sections that
// make the hits are read once the fusion has chosen them (LoadSections).
Status KeywordLeg(const store::Conn& conn, const std::vector<std::string>& words, int k, std::vector<Candidate>* out) {
  std::vector<std::pair<int64_t, double>> ranked;
  if (Status st = KeywordScores(conn, words, k, &ranked); !st.ok()) return Failed(Step::kKeyword, st);
  for (const auto& [rowid, score] : ranked) {
    Candidate c;
    c.ks.RowID = static_cast<int32_t>(rowid);
    c.keywordscore = score;
    c.keyword_rank = static_cast<int>(out->size()) + 1;
    c.loaded = false;
    out->push_back(std::move(c));
  }
  return Status::OK();
}

// Reads the sections of the hits only the keyword leg found; a hit whose section is gone (deleted
// since the keyword rows were read) is dropped.
Status LoadSections(const store::Conn& conn, std::vector<Candidate>* hits) {
  store::Stmt section;
  bool prepared = false;
  std::vector<Candidate> kept;
  for (Candidate& c : *hits) {
    if (!c.loaded) {
      Status st = prepared ? Status::OK() : conn.Prepare(kByRowidSql, &section);
      if (!st.ok()) return Failed(Step::kKeyword, st);
      prepared = true;
      section.BindAll(c.ks.RowID);
      bool found = false;
      if (st = section.Step(&found); !st.ok()) return Failed(Step::kKeyword, st);
      if (found) ReadSection(section, &c.ks);
      c.loaded = found;
      section.Reset();
      if (!found) continue;
    }
    kept.push_back(std::move(c));
  }
  *hits = std::move(kept);
  return Status::OK();
}

}  // namespace

double FusedScore(double vector_norm, double keyword_norm) {
  return kFusionVectorWeight * vector_norm + (1 - kFusionVectorWeight) * keyword_norm;
}

Status RetrieveSections(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, const RetrievalQuery& q,
                        Retrieval* out, RetrieveDetail detail, const VectorIndex* vectors,
                        const ApproxIndex* approx) {
  *out = Retrieval{};
  std::string cut;
  std::vector<std::string> words;
  CutQuestion(seg, q, &cut, &words);
  const int want = q.hits > 0 ? q.hits : kNearestHits;
  const bool vector_leg = q.mode != RetrievalMode::kKeyword;
  const bool keyword_leg = q.mode != RetrievalMode::kVector;
  // Each leg of a fusion offers more than the hits it fills, so a section both legs rank fairly
  // well can beat one that only one leg ranks first.
  const int depth = q.mode == RetrievalMode::kHybrid ? std::max(want, kFusionDepth) : want;

  std::string blob;
  std::vector<float> vec;
  if (vector_leg) {
    if (Status st = emb.Embed(cut, &vec); !st.ok()) return Failed(Step::kEmbed, st);
    blob = nlp::SerializeFloat32(vec);
  }
  // A vector of another width than the index's goes to the table, which refuses it as it always
  // has; so does every question once the index stopped mirroring the table.
  const bool indexed = vectors != nullptr && vectors->usable() && vec.size() == static_cast<size_t>(VectorIndex::kDims);

  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) return Failed(Step::kSearch, st);
  std::vector<Candidate> hits;
  if (vector_leg) {
    Status st = indexed ? IndexedVectorLeg(conn, *vectors, approx, vec, depth, &hits) : VectorLeg(conn, blob, depth, &hits);
    if (!st.ok()) return st;
  }
  if (keyword_leg) {
    std::vector<Candidate> found;
    if (Status st = KeywordLeg(conn, words, depth, &found); !st.ok()) return st;
    // Merged by section: a section both legs found keeps both ranks.
    for (Candidate& c : found) {
      auto same = std::find_if(hits.begin(), hits.end(), [&](const Candidate& h) { return h.ks.RowID == c.ks.RowID; });
      if (same != hits.end()) {
        same->keywordscore = c.keywordscore;
        same->keyword_rank = c.keyword_rank;
      } else {
        hits.push_back(std::move(c));
      }
    }
  }
  // The ranges the hybrid scores are normalised by.
  double best_keyword = 0;
  double vector_low = 0;
  double vector_high = 0;
  bool first_vector = true;
  for (const Candidate& c : hits) {
    best_keyword = std::max(best_keyword, c.keywordscore);
    if (c.vector_rank == 0) continue;
    vector_low = first_vector ? c.vectorscore : std::min(vector_low, c.vectorscore);
    vector_high = first_vector ? c.vectorscore : std::max(vector_high, c.vectorscore);
    first_vector = false;
  }
  for (Candidate& c : hits) {
    switch (q.mode) {
      case RetrievalMode::kVector: c.score = c.vectorscore; break;
      case RetrievalMode::kKeyword: c.score = c.keywordscore; break;
      case RetrievalMode::kHybrid: {
        double v = 0;
        if (c.vector_rank > 0) v = vector_high > vector_low ? (c.vectorscore - vector_low) / (vector_high - vector_low) : 1;
        const double k = c.keyword_rank > 0 && best_keyword > 0 ? c.keywordscore / best_keyword : 0;
        c.score = FusedScore(v, k);
        break;
      }
    }
  }
  if (q.mode == RetrievalMode::kHybrid) {
    // Best first; a tie goes to the better vector rank, then the better keyword rank.
    auto order = [](const Candidate& c) {
      return std::tuple(-c.score, c.vector_rank > 0 ? c.vector_rank : INT32_MAX,
                        c.keyword_rank > 0 ? c.keyword_rank : INT32_MAX);
    };
    std::stable_sort(hits.begin(), hits.end(), [&](const Candidate& a, const Candidate& b) { return order(a) < order(b); });
    if (hits.size() > static_cast<size_t>(want)) hits.resize(static_cast<size_t>(want));
  }
  if (keyword_leg) {
    if (Status st = LoadSections(conn, &hits); !st.ok()) return st;
  }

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
    // The names and the matched words are looked up as well as they can be: a database without
    // the keyword index gives hits without words.
    store::Stmt name;
    store::Stmt cut_words;
    const bool names = conn.Prepare(kDocNameSql, &name).ok();
    const bool keyword_rows = conn.Prepare(kKeywordRowSql, &cut_words).ok();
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
      if (keyword_rows) {
        cut_words.BindAll(h.rowid);
        bool found = false;
        if (cut_words.Step(&found).ok() && found) {
          const std::string section_cut = cut_words.Text(0);
          const std::vector<std::string_view> pieces = CutPieces(section_cut);
          const std::unordered_set<std::string_view> present(pieces.begin(), pieces.end());
          for (const std::string& w : words) {
            if (present.contains(w)) h.words.push_back(w);
          }
        }
        cut_words.Reset();
      }
      r.hits.push_back(std::move(h));
    }
    if (q.min_relevance > 0) {
      const double share_of = words.empty() ? 0 : static_cast<double>(words.size());
      auto clears = [&](const Hit& h) {
        const double share = share_of > 0 ? static_cast<double>(h.words.size()) / share_of : 0;
        switch (q.mode) {
          case RetrievalMode::kVector: return h.vectorscore >= q.min_relevance;
          case RetrievalMode::kKeyword: return share >= q.min_relevance;
          case RetrievalMode::kHybrid: return h.vectorscore >= q.min_relevance || share >= q.min_relevance;
        }
        return false;
      };
      r.relevant = std::any_of(r.hits.begin(), r.hits.end(), clears);
    }
    r.words = std::move(words);
  }
  *out = std::move(r);
  return Status::OK();
}

Status QueryContent(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, std::string_view question,
                    std::string* context, const VectorIndex* vectors, const ApproxIndex* approx) {
  context->clear();
  Retrieval r;
  Status st = RetrieveSections(db, seg, emb, RetrievalQuery{.question = question}, &r, RetrieveDetail::kContext, vectors,
                               approx);
  if (st.ok()) *context = std::move(r.context);
  return st;
}

}  // namespace tw::knowledge
