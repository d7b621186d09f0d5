#include "knowledge/kn_api.h"

#include <string>
#include <vector>

#include "auth/middleware.h"
#include "core/log.h"
#include "core/platform.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "knowledge/knowledge.h"

namespace tw::knowledge {
namespace {

// The current user of a handler that records who changed a document. When there is none, logs
// "<handler> getCurrentUser failed", answers 1099 with the bound record as msg and returns false.
bool CurrentUserOrAnswer(http::Context& c, std::string_view handler, const Knowledge& bound, int32_t* userid) {
  Status st = auth::GetCurrentUser(c, userid);
  if (st.ok()) return true;
  log::Error(std::string(handler) + " getCurrentUser failed", {log::Err(st.message())});
  http::ResponseErrorWithMsg(c, CodeInternalError, http::ToJson(bound));
  return false;
}

DocServices Writer(const KnDeps& d) { return DocServices{*d.db, *d.seg, *d.emb, *d.splitter, d.progress.get()}; }

// After an add or edit has been answered: frees the document and, for a large one, gives the heap
// back (the sections, vectors and copies of the text were freed as the operation ended).
void ReleaseDocument(const KnDeps& d, Knowledge* k) {
  const size_t bytes = k->Content.TxtContent.size() + k->Content.TxtJsonb.size();
  *k = Knowledge{};
  if (d.memory != nullptr) d.memory->AfterLargeWork(bytes);
}

}  // namespace

void GetKnowledgeListHandler(const KnDeps& d, http::Context& c) {
  std::vector<Knowledge> list;
  const ResStatus rs = GetKnowledgeList(*d.db, *d.persons, &list);
  http::ResponseSuccess(c, rs, http::ToJson(list));
}

void GetKnowledgeDetailHandler(const KnDeps& d, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "GetKnowledgeDetailHandler", &k)) return;
  const ResStatus rs = GetDetailByID(*d.db, *d.persons, &k);
  http::ResponseSuccess(c, rs, http::ToJson(k));
}

void CheckKNNameExistHandler(const KnDeps& d, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "CheckNameExistHandler", &k)) return;
  const ResStatus rs = CheckNameExist(*d.db, k);
  http::ResponseSuccess(c, rs, http::ToJson(k));
}

void AddKNHandler(const KnDeps& d, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "AddKNHandler", &k)) return;
  int32_t userid = 0;
  if (!CurrentUserOrAnswer(c, "AddKNHandler", k, &userid)) return;
  k.CreateUser.UserID = userid;
  const ResStatus rs = Add(Writer(d), &k);
  http::ResponseSuccess(c, rs, http::ToJson(k));
  ReleaseDocument(d, &k);
}

void DelKNHandler(const KnDeps& d, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "DelKNHandler", &k)) return;
  int32_t userid = 0;
  if (!CurrentUserOrAnswer(c, "DelKNHandler", k, &userid)) return;
  k.CreateUser.UserID = userid;
  const ResStatus rs = Del(*d.db, &k, userid);
  http::ResponseSuccess(c, rs, http::ToJson(k));
}

void EditKNHandler(const KnDeps& d, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "EditKNHandler", &k)) return;
  int32_t userid = 0;
  if (!CurrentUserOrAnswer(c, "EditKNHandler", k, &userid)) return;
  k.CreateUser.UserID = userid;
  const ResStatus rs = Edit(Writer(d), &k, userid);
  http::ResponseSuccess(c, rs, http::ToJson(k));
  ReleaseDocument(d, &k);
}

void GetKnowledgeProgressHandler(const KnDeps& d, http::Context& c) {
  http::ResponseSuccess(c, StatusOK, http::ToJson(d.progress->Snapshot()));
}

}  // namespace tw::knowledge
