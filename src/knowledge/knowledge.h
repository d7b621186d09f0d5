// Knowledge documents and retrieval: the records, the data operations on knowledge_h (one head
// row per document) and knowledge_b (one vector row per section), and the question-to-context
// lookup.
//
// Every operation takes the services it uses as arguments (adding and editing, which use most of
// the module's services, take its Services struct) and keeps no state of its own between calls;
// all may run on any number of request threads at once (the pool, the segmenter and the embedder
// lock themselves). Out-values on failure are described per function.
//
// How a document is written: its text is split, every section is cut and embedded first (in
// batches of at most kEmbedBatchSections, outside any transaction), and only then one short write
// transaction stores the head row, every section row and the document's entry of the section
// index. A failure anywhere stores nothing.
//
// The section index (table knowledge_bidx: hid -> first rowid, section count) lets edit and delete
// remove a document's sections by rowid, and retrieval find a section's neighbours by rowid ± 1,
// instead of scanning the vector table. Documents without an index entry (a database written
// before the index existed, until InitSectionIndex has filled it) take the scanning path. The
// tables and the index's start-up step are in tables.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/person.h"
#include "core/status.h"
#include "core/result_codes.h"
#include "knowledge/retriever.h"

namespace tw::store {
class Pool;
class Conn;
class ByteCache;
class ChangeFeed;
}  // namespace tw::store
namespace tw::nlp {
class Segmenter;
class Embedder;
class TextSplitter;
}  // namespace tw::nlp

namespace tw::knowledge {

struct Services;  // routes.h
class VectorIndex;  // vector_index.h
class ApproxIndex;  // approx_index.h

// Sections cut and embedded per call of the embedder while a document is written. Bounds the
// memory of one call (the embedder packs at most kEmbMaxBatchTokens per forward pass anyway) and
// how often the progress of a long document moves.
inline constexpr size_t kEmbedBatchSections = 32;
// The nearest sections asked of the vector table for a question.
inline constexpr int kNearestHits = 5;

// The text of a document.
struct KnowledgeContent {
  std::string TxtContent;  // the plain text: the only part that is split, cut and embedded
  std::string TxtJsonb;    // the front end's editor document, stored and returned unchanged
  int32_t DataSize = 0;    // a size the client computes; stored and returned unchanged

  static constexpr std::string_view kRecordName = "KnowledgeContent";
  template <class V>
  static void Fields(V& v) {
    v("txtcontent", &KnowledgeContent::TxtContent);
    v("txtjsonb", &KnowledgeContent::TxtJsonb);
    v("datasize", &KnowledgeContent::DataSize);
  }
};

// One section row of knowledge_b.
struct KnowledgeSection {
  int32_t RowID = 0;
  int32_t HID = 0;           // the document's id
  int32_t SerialNumber = 0;  // place in the document, 0..n-1
  std::string SectionTxt;    // the section's text as split (not cut into words)
  std::vector<float> SectionVec;  // never read back from the table
  double Distance = 0;       // set by retrieval only
  auth::Person CreateUser;   // only UserID is filled from the table

  static constexpr std::string_view kRecordName = "KnowledgeSection";
  template <class V>
  static void Fields(V& v) {
    v("rowid", &KnowledgeSection::RowID);
    v("hid", &KnowledgeSection::HID);
    v("serialnumber", &KnowledgeSection::SerialNumber);
    v("sectiontxt", &KnowledgeSection::SectionTxt);
    v("sectionvec", &KnowledgeSection::SectionVec);
    v("distance", &KnowledgeSection::Distance);
    v("createuser", &KnowledgeSection::CreateUser);
  }
};

// One document: the JSON object of the /kn requests and answers, and the head row.
struct Knowledge {
  int32_t ID = 0;
  std::string Name;
  std::string Description;
  int16_t Status = 0;
  KnowledgeContent Content;
  // Never filled by the server: answers carry what the request carried (null when absent).
  std::optional<std::vector<KnowledgeSection>> Sections;
  std::string CreateDate;
  auth::Person CreateUser;
  std::string ModifyDate;
  auth::Person ModifyUser;
  std::string Ts;
  int16_t Dr = 0;

  static constexpr std::string_view kRecordName = "Knowledge";
  template <class V>
  static void Fields(V& v) {
    v("id", &Knowledge::ID);
    v("name", &Knowledge::Name);
    v("description", &Knowledge::Description);
    v("status", &Knowledge::Status);
    v("content", &Knowledge::Content);
    v("sections", &Knowledge::Sections);
    v("createdate", &Knowledge::CreateDate);
    v("createuser", &Knowledge::CreateUser);
    v("modifydate", &Knowledge::ModifyDate);
    v("modifyuser", &Knowledge::ModifyUser);
    v("ts", &Knowledge::Ts);
    v("dr", &Knowledge::Dr);
  }
};

// ---- Data operations ----
//
// Each returns OK, Refused(status) for an expected outcome the /kn answer carries (name taken,
// version gone, no such document, ...), or a fault, logged once where it happened with the log
// text the answers are known by; st.status() is what to answer either way.

// Refused(StatusKNNameExist) when another live document (id other than k.ID) has k.Name.
Status CheckNameExist(store::Pool& db, const Knowledge& k);

// Stores a new document from k->Name, Description, Content and CreateUser.UserID. Uses s.db,
// s.segmenter, s.embedder, s.splitter and s.progress (which may be null: nothing reported). On
// success sets k->ID; on any failure k->ID is 0 and nothing is stored.
Status Add(const Services& s, Knowledge* k);

// Replaces name, description and content of the live document k->ID whose version is k->Ts, and
// rebuilds its sections with `userid` as their creator. Uses what Add uses. Refused(StatusOtherEdit)
// when that version is gone.
Status Edit(const Services& s, Knowledge* k, int32_t userid);

// Soft-deletes the live document k->ID whose version is k->Ts and removes its sections, from
// `vectors` and `approx` too once committed (null: no such index). Refused(StatusOtherEdit) when
// that version is gone.
// `changes` (null: none) announces the delete to the other servers with its commit.
Status Del(store::Pool& db, Knowledge* k, int32_t userid, VectorIndex* vectors = nullptr,
           ApproxIndex* approx = nullptr, const store::ChangeFeed* changes = nullptr);

// Fills *k (head fields, content, both Person summaries) from the live document k->ID.
// Refused(StatusResNoData) when there is none (k unchanged).
Status GetDetailByID(store::Pool& db, store::ByteCache& persons, Knowledge* k);

// Every live document in ascending id, without txtcontent and txtjsonb. *list starts empty; on
// failure it holds the documents read so far.
Status GetKnowledgeList(store::Pool& db, store::ByteCache& persons, std::vector<Knowledge>* list);

// Refused(StatusKNEmpty) when no live document exists.
Status CheckKnowledgeEmpty(store::Pool& db);

// ---- Retrieval ----

// The context text for a question: the question is cut and embedded, the kNearestHits nearest
// sections are looked up, each is widened by its previous and next section of the same document,
// and the texts of all of them are joined once each, in the order of first appearance, with
// nothing between them. An empty vector table gives "" and OK. On failure *context is "" and the
// error is returned (and reported as its step says).
// With `vectors` the nearest sections come from the in-memory index (the same sections in the same
// order, see vector_index.h); null: from the vector table. With `approx` too, from the approximate
// index whenever it answers (approx_index.h), else from `vectors`.
Status QueryContent(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, std::string_view question,
                    std::string* context, const VectorIndex* vectors = nullptr, const ApproxIndex* approx = nullptr);

// Hybrid mode: each leg offers this many sections to the fusion.
inline constexpr int kFusionDepth = 20;
// Hybrid mode fuses by weighted normalised scores: a section's score is
//   kFusionVectorWeight * v + (1 - kFusionVectorWeight) * k
// where v is its vector score min-max normalised over the sections the vector leg offered (1 when
// they all score the same; 0 when the vector leg did not offer it) and k its keyword score divided
// by the best keyword score the keyword leg offered (0 when no word of the question is in it).
// The rule and the weight were chosen by bench/retrieval_quality: with the stand-in model,
// reciprocal rank fusion (k = 60) reached recall@5 0.865 (MRR 0.66) on the clause questions, these
// weights 0.965 (MRR 0.86, as the keyword leg alone), a vector weight of 0.5 0.935 (MRR 0.67); a
// smaller weight than 0.3 gains little and leaves a real model's vector leg less say.
inline constexpr double kFusionVectorWeight = 0.3;

// The fused score from the two normalised scores (see kFusionVectorWeight).
double FusedScore(double vector_norm, double keyword_norm);

// What RetrieveSections fills in: only the context (QueryContent), or the hits as well.
enum class RetrieveDetail { kContext, kHits };

// The retrieval behind Retriever::Retrieve (retriever.h). The text searched is the cut of
// q.previous and the cut of q.question joined by one space (each cut alone, so the joint cut is
// exactly the two cuts; the previous question first). Mode kVector takes the q.hits nearest
// sections by the vector table; the hits are widened and joined as QueryContent does, and every
// failure is reported as QueryContent reports it. With RetrieveDetail::kContext only
// out->context is filled. On failure *out is empty.
// The vector leg asks `approx` and `vectors` when given (as QueryContent does).
Status RetrieveSections(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb, const RetrievalQuery& q,
                        Retrieval* out, RetrieveDetail detail = RetrieveDetail::kHits,
                        const VectorIndex* vectors = nullptr, const ApproxIndex* approx = nullptr);

// How GetContext finds a hit's neighbours.
enum class NeighbourPath {
  kRowid,   // the rows at rowid ± 1, checked; the filtered lookup when they do not match
  kFilter,  // always the filtered lookup by hid and serial number (the reference path)
};

// The sections that make up a hit's context, in serial-number order: the previous section (when
// it exists), the hit, the next section (when it exists). Uses hit.RowID, HID, SerialNumber and
// SectionTxt. On failure *out is empty.
Status GetContext(const store::Conn& conn, const KnowledgeSection& hit, std::vector<KnowledgeSection>* out,
                  NeighbourPath path = NeighbourPath::kRowid);

}  // namespace tw::knowledge
