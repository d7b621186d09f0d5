// Routes of knowledge documents, and the services they use.
#pragma once

#include "http/router.h"

namespace tw::store { class Pool; class ByteCache; class ChangeFeed; }
namespace tw::auth { class TokenCodec; }
namespace tw::nlp { class Segmenter; class Embedder; class TextSplitter; }
namespace tw::platform { class MemoryRelease; }
namespace tw { class Foreground; }

namespace tw::knowledge {

class Progress;
class Retriever;
class SectionRecut;
class VectorIndex;
class ApproxIndex;

// What the /kn routes use, filled in main.cpp. Non-owning: every pointee is built and owned by
// main.cpp and outlives the router; each locks itself. Copied by value into the handlers.
struct Services {
  const auth::TokenCodec* tokens = nullptr;  // the token check of every /kn route
  store::Pool* db = nullptr;
  store::ByteCache* persons = nullptr;       // creator and modifier summaries of the answers
  nlp::Segmenter* segmenter = nullptr;
  const nlp::Embedder* embedder = nullptr;
  const nlp::TextSplitter* splitter = nullptr;
  // The adds and edits in flight, which /kn/progress answers.
  Progress* progress = nullptr;
  // Gives the heap back after an add or edit of a large document; null: never.
  const platform::MemoryRelease* memory = nullptr;
  // What /kn/hittest asks (the retriever the answer path uses).
  const Retriever* retriever = nullptr;
  // The re-cut of the keyword rows: an add or edit whose sections were cut before a change of the
  // words and stored after it asks for another run. Null: none.
  SectionRecut* recut = nullptr;
  // The in-memory vector index, told of every committed add, edit and delete. Null: none (the
  // nearest sections come from the vector table).
  VectorIndex* vectors = nullptr;
  // The approximate vector index, told of the same writes. Null: none.
  ApproxIndex* approx = nullptr;
  // Questions first: an add's or edit's cutting and writing step aside at each section while a
  // question is in its own part. Null: never.
  const Foreground* foreground = nullptr;
  // Announces each committed add, edit and delete to the other servers on the database (they
  // bring their vector indexes in step, index_sync.h). Null: none.
  const store::ChangeFeed* changes = nullptr;
};

// Registers the kn group under v1 ("/api/v1"), every route behind the token check. Every service
// but `memory` is required.
void RegisterKnRoutes(http::RouterGroup& v1, const Services& services);

}  // namespace tw::knowledge
