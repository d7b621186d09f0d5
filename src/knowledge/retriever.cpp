/*
 * Forwards the Retriever interface to the knowledge module's query functions, handing each call
 * the same database, segmenter, embedder and optional indexes. Context returns joined text, while
 * Retrieve asks for the hits as well. The mode names and the two live-document counts stand apart
 * from that path.
 */
#include "knowledge/retriever.h"

#include "knowledge/knowledge.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {

Status SectionRetriever::CheckNotEmpty() const { return CheckKnowledgeEmpty(db_); }

Status SectionRetriever::Context(std::string_view question, std::string* context) const {
  return QueryContent(db_, seg_, emb_, question, context, vectors_, approx_);
}

// On refusal *mode keeps its old value. "keyword" is refused although RetrievalModeName produces
// it, so the two are not full inverses.
bool ParseRetrievalMode(std::string_view text, RetrievalMode* mode) {
  if (text == "vector") {
    *mode = RetrievalMode::kVector;
  } else if (text == "hybrid") {
    *mode = RetrievalMode::kHybrid;
  } else {
    return false;
  }
  return true;
}

std::string_view RetrievalModeName(RetrievalMode mode) {
  switch (mode) {
    case RetrievalMode::kVector: return "vector";
    case RetrievalMode::kHybrid: return "hybrid";
    case RetrievalMode::kKeyword: return "keyword";
  }
  return "vector";
}

Status SectionRetriever::Retrieve(const RetrievalQuery& q, Retrieval* out) const {
  return RetrieveSections(db_, seg_, emb_, q, out, RetrieveDetail::kHits, vectors_, approx_);
}

Status CountLiveDocuments(store::Pool& db, int64_t* documents) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.QueryInt("select count(id) from knowledge_h where dr=0", documents);
  return st;
}

Status CountLiveCharacters(store::Pool& db, int64_t* characters) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  // sum() over no rows is null; coalesce turns that into 0.
  if (st.ok()) st = conn.QueryInt("select coalesce(sum(length(txtcontent)),0) from knowledge_h where dr=0", characters);
  return st;
}

}  // namespace tw::knowledge
