// What question answering asks of the knowledge base, as an interface: the answer path depends
// on this, not on the store, so a test hands it a fake and a later retriever (keyword + vector,
// an in-memory index) replaces the implementation without touching the answer path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::store { class Pool; }
namespace tw::nlp { class Segmenter; class Embedder; }

namespace tw::knowledge {

class VectorIndex;  // vector_index.h
class ApproxIndex;  // approx_index.h

// How the nearest sections are found: by the vector table alone (the default), or by the vector
// table and the keyword index of the sections' cut words, the two ranked lists fused.
// kKeyword, the keyword index alone, is for the hit test and the quality bench; it is not a
// setting (ParseRetrievalMode refuses it).
enum class RetrievalMode { kVector, kHybrid, kKeyword };
// "vector" / "hybrid"; false for anything else.
bool ParseRetrievalMode(std::string_view text, RetrievalMode* mode);
std::string_view RetrievalModeName(RetrievalMode mode);

// What one retrieval is asked.
struct RetrievalQuery {
  std::string_view question;
  // The asker's previous question, when the answer path decided it belongs to this one (a short
  // follow-up): retrieval then searches both together. Empty: the question alone.
  std::string_view previous;
  RetrievalMode mode = RetrievalMode::kVector;
  // 0: off. Otherwise a hit is relevant when it clears this (see Retrieval::relevant):
  // - vector mode: its vectorscore (cosine similarity) >= min_relevance;
  // - hybrid mode: its vectorscore >= min_relevance, or the share of the question's distinct cut
  //   words it holds (Hit::words.size() / Retrieval::words.size()) >= min_relevance;
  // - keyword mode: that share >= min_relevance.
  // Only the hits count, never their neighbours.
  double min_relevance = 0;
  // How many hits; 0: kNearestHits (knowledge.h), what the answer path uses.
  int hits = 0;
};

// One of the nearest sections (never a neighbour), best first in Retrieval::hits.
struct Hit {
  int32_t rowid = 0;
  int32_t hid = 0;           // the document
  std::string name;          // the document's name
  int32_t serialnumber = 0;  // the section's place in the document
  std::string sectiontxt;
  double score = 0;          // the score the hits are ranked by (fused in hybrid mode)
  double vectorscore = 0;    // cosine similarity of question and section, 1 - distance²/2; 0 when not a vector hit
  double keywordscore = 0;   // the keyword leg's score (0 when the section matched no word)
  std::vector<std::string> words;  // the question's cut words found in the section, in question order
};

struct Retrieval {
  // The question's cut words, stop words removed: the pieces of the WordCutString text that is
  // embedded (the previous question's first when one is searched with it), each once, in order.
  std::vector<std::string> words;
  std::vector<Hit> hits;           // the nearest sections, best first
  std::string context;             // the hits widened by neighbours and joined, as Context() gives
  // Whether anything cleared RetrievalQuery::min_relevance (always true when it is 0).
  bool relevant = true;
};

class Retriever {
 public:
  virtual ~Retriever() = default;
  // OK when a live knowledge document exists; Refused(StatusKNEmpty) when none; a fault (logged
  // here) when the check failed.
  virtual Status CheckNotEmpty() const = 0;
  // The context text for a question (see QueryContent in knowledge.h). On failure *context is ""
  // and the failure has been reported.
  virtual Status Context(std::string_view question, std::string* context) const = 0;
  // The hits, their scores and the context for q. With mode kVector, an empty `previous` and
  // min_relevance 0, out->context and every failure report are exactly Context()'s. On failure
  // *out is empty (relevant true) and the failure has been reported.
  virtual Status Retrieve(const RetrievalQuery& q, Retrieval* out) const = 0;
};

// The retriever over the SQL tables: the nearest sections by sqlite-vec, widened by neighbours.
// The services must outlive it; safe for concurrent use.
class SectionRetriever final : public Retriever {
 public:
  // vectors: the in-memory vector index the nearest sections come from; null: the vector table.
  // approx: the approximate index asked first whenever it answers (with `vectors` only); null: none.
  SectionRetriever(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb,
                   const VectorIndex* vectors = nullptr, const ApproxIndex* approx = nullptr)
      : db_(db), seg_(seg), emb_(emb), vectors_(vectors), approx_(approx) {}
  Status CheckNotEmpty() const override;
  Status Context(std::string_view question, std::string* context) const override;
  Status Retrieve(const RetrievalQuery& q, Retrieval* out) const override;

 private:
  store::Pool& db_;
  nlp::Segmenter& seg_;
  const nlp::Embedder& emb_;
  const VectorIndex* vectors_;
  const ApproxIndex* approx_;
};

// Counts of live documents for the dashboard. The failure is returned, not logged: the caller
// reports it with its own text.
Status CountLiveDocuments(store::Pool& db, int64_t* documents);
// Characters (code points) of every live document's text.
Status CountLiveCharacters(store::Pool& db, int64_t* characters);

}  // namespace tw::knowledge
