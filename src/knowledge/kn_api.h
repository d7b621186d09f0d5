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

}  // namespace tw::knowledge
