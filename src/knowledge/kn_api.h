// The request handlers of /api/v1/kn. Each binds the body, takes the current user where the
// operation records who changed a document, runs one data operation and answers once through the
// envelope with the operation's status (a failure has been logged where it happened).
//
// Stateless apart from the borrowed services; safe on any number of request threads at once.
#pragma once

#include "http/context.h"
#include "knowledge/routes.h"

namespace tw::knowledge {

// POST /api/v1/kn/...
void GetKnowledgeListHandler(const Services& s, http::Context& c);
void GetKnowledgeDetailHandler(const Services& s, http::Context& c);
void CheckKNNameExistHandler(const Services& s, http::Context& c);
void AddKNHandler(const Services& s, http::Context& c);
void DelKNHandler(const Services& s, http::Context& c);
void EditKNHandler(const Services& s, http::Context& c);
// The adds and edits in flight: data is a list of {op, id, name, embedded, total, startedat},
// oldest first ([] when none). The body is not read.
void GetKnowledgeProgressHandler(const Services& s, http::Context& c);
// The limits a client checks before sending a document: data is {"maxbody": the largest request
// body /kn/add and /kn/edit take, in bytes}. The body is not read.
void GetKnowledgeLimitsHandler(const Services& s, http::Context& c);

// The retrieval test: body {"question", "mode": "vector" | "hybrid" (or "keyword": the keyword
// index alone), "limit": hits wanted (optional, 1..kHitTestMaxLimit, default kNearestHits)}; data
// {"words": the question's cut words, "hits": [{"hid", "name", "serialnumber", "sectiontxt",
// "score", "vectorscore", "keywordscore", "words"}...]} best first, as retrieval ranks them. An
// empty question, one over kHitTestMaxQuestionChars characters, a bad mode or limit: 1001 with a
// field message. No provider is called and no chat log row written.
void HitTestHandler(const Services& s, http::Context& c);

// The longest question the hit test takes, in characters (the default question limit of /chat/qa).
inline constexpr size_t kHitTestMaxQuestionChars = 4000;
// The most hits the hit test answers.
inline constexpr int kHitTestMaxLimit = 50;

}  // namespace tw::knowledge
