// What question answering asks of the knowledge base, as an interface: the answer path depends
// on this, not on the store, so a test hands it a fake and a later retriever (keyword + vector,
// an in-memory index) replaces the implementation without touching the answer path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tw::store { class Pool; }
namespace tw::nlp { class Segmenter; class Embedder; }

namespace tw::knowledge {

class Retriever {
 public:
  virtual ~Retriever() = default;
  // OK when a live knowledge document exists; Refused(StatusKNEmpty) when none; a fault (logged
  // here) when the check failed.
  virtual Status CheckNotEmpty() const = 0;
  // The context text for a question (see QueryContent in knowledge.h). On failure *context is ""
  // and the failure has been reported.
  virtual Status Context(std::string_view question, std::string* context) const = 0;
};

// The retriever over the SQL tables: the nearest sections by sqlite-vec, widened by neighbours.
// The services must outlive it; safe for concurrent use.
class SectionRetriever final : public Retriever {
 public:
  SectionRetriever(store::Pool& db, nlp::Segmenter& seg, const nlp::Embedder& emb)
      : db_(db), seg_(seg), emb_(emb) {}
  Status CheckNotEmpty() const override;
  Status Context(std::string_view question, std::string* context) const override;

 private:
  store::Pool& db_;
  nlp::Segmenter& seg_;
  const nlp::Embedder& emb_;
};

// Counts of live documents for the dashboard. The failure is returned, not logged: the caller
// reports it with its own text.
Status CountLiveDocuments(store::Pool& db, int64_t* documents);
// Characters (code points) of every live document's text.
Status CountLiveCharacters(store::Pool& db, int64_t* characters);

}  // namespace tw::knowledge
