// The request handlers of /api/v1/kn. Each binds the body, takes the current user where the
// operation records who changed a document, runs one data operation and answers once through the
// envelope. The services come in a KnDeps value built once when the routes are registered.
//
// Stateless apart from the borrowed services; safe on any number of request threads at once.
#pragma once

#include <memory>

#include "http/context.h"
#include "knowledge/progress.h"

namespace tw::store {
class Pool;
class ByteCache;
}  // namespace tw::store
namespace tw::nlp {
class Segmenter;
class Embedder;
class TextSplitter;
}  // namespace tw::nlp

namespace tw::platform {
class MemoryRelease;
}  // namespace tw::platform

namespace tw::knowledge {

// The services the handlers use (borrowed; they outlive the router) and the registry of
// documents being written, which the handlers share.
struct KnDeps {
  store::Pool* db = nullptr;
  store::ByteCache* persons = nullptr;
  nlp::Segmenter* seg = nullptr;
  const nlp::Embedder* emb = nullptr;
  const nlp::TextSplitter* splitter = nullptr;
  // Gives the heap back after an add or edit of a large document; null: never.
  const platform::MemoryRelease* memory = nullptr;
  std::shared_ptr<Progress> progress;
};

// POST /api/v1/kn/...
void GetKnowledgeListHandler(const KnDeps& d, http::Context& c);
void GetKnowledgeDetailHandler(const KnDeps& d, http::Context& c);
void CheckKNNameExistHandler(const KnDeps& d, http::Context& c);
void AddKNHandler(const KnDeps& d, http::Context& c);
void DelKNHandler(const KnDeps& d, http::Context& c);
void EditKNHandler(const KnDeps& d, http::Context& c);
// The adds and edits in flight: data is a list of {op, id, name, embedded, total, startedat},
// oldest first ([] when none). The body is not read.
void GetKnowledgeProgressHandler(const KnDeps& d, http::Context& c);

}  // namespace tw::knowledge
