#include "knowledge/kn_api.h"

#include <string>
#include <vector>

#include "auth/middleware.h"
#include "core/log.h"
#include "core/platform.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "http/limits.h"
#include "knowledge/knowledge.h"
#include "knowledge/progress.h"

namespace tw::knowledge {
namespace {

// After an add or edit has been answered: frees the document and, for a large one, gives the heap
// back (the sections, vectors and copies of the text were freed as the operation ended).
void ReleaseDocument(const Services& s, Knowledge* k) {
  const size_t bytes = k->Content.TxtContent.size() + k->Content.TxtJsonb.size();
  *k = Knowledge{};
  if (s.memory != nullptr) s.memory->AfterLargeWork(bytes);
}

}  // namespace

void GetKnowledgeListHandler(const Services& s, http::Context& c) {
  std::vector<Knowledge> list;
  const Status st = GetKnowledgeList(*s.db, *s.persons, &list);
  http::ResponseSuccess(c, st.status(), http::ToJson(list));
}

void GetKnowledgeDetailHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "GetKnowledgeDetailHandler", &k)) return;
  const Status st = GetDetailByID(*s.db, *s.persons, &k);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
}

void CheckKNNameExistHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "CheckNameExistHandler", &k)) return;
  const Status st = CheckNameExist(*s.db, k);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
}

void AddKNHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "AddKNHandler", &k)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "AddKNHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(k); })) {
    return;
  }
  k.CreateUser.UserID = userid;
  const Status st = Add(s, &k);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
  ReleaseDocument(s, &k);
}

void DelKNHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "DelKNHandler", &k)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "DelKNHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(k); })) {
    return;
  }
  k.CreateUser.UserID = userid;
  const Status st = Del(*s.db, &k, userid);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
}

void EditKNHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "EditKNHandler", &k)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "EditKNHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(k); })) {
    return;
  }
  k.CreateUser.UserID = userid;
  const Status st = Edit(s, &k, userid);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
  ReleaseDocument(s, &k);
}

void GetKnowledgeProgressHandler(const Services& s, http::Context& c) {
  http::ResponseSuccess(c, StatusOK, http::ToJson(s.progress->Snapshot()));
}

void GetKnowledgeLimitsHandler(const Services&, http::Context& c) {
  nlohmann::ordered_json data;
  data["maxbody"] = http::kDocumentBodyBytes;
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

}  // namespace tw::knowledge
