#include <string>
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "core/log.h"
#include "dictionary/api.h"
#include "dictionary/udw_store.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "nlp/segmenter.h"

namespace tw::dictionary {
namespace {

http::ResStatus Res(ResStatus status) { return static_cast<http::ResStatus>(status); }

// Body of the cut preview.
struct CutRequest {
  std::string text;
  static constexpr std::string_view kRecordName = "CutRequest";
  template <class V>
  static void Fields(V& v) {
    v("text", &CutRequest::text);
  }
};

}  // namespace

namespace internal {

bool CurrentUserOrAnswer(http::Context& c, std::string_view handler, const nlohmann::ordered_json& bound,
                         int32_t* userid) {
  Status st = auth::GetCurrentUser(c, userid);
  if (st.ok()) return true;
  log::Error(std::string(handler) + " getCurrentUser failed", {log::Err(st.message())});
  http::ResponseErrorWithMsg(c, http::CodeInternalError, bound);
  return false;
}

}  // namespace internal

void AddUDWHandler(http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "AddUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "AddUDWHandler", http::ToJson(w), &userid)) return;
  w.createuser.UserID = userid;
  const ResStatus rs = w.Add();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void GetUDWsHandler(http::Context& c) {
  std::vector<UserDefineWord> list;
  const ResStatus rs = GetUDWList(&list);
  http::ResponseSuccess(c, Res(rs), http::ToJson(list));
}

void EditUDWHandler(http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "EditUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "EditUDWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Edit();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void DeleteUDWHandler(http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "DeleteUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Delete();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void DeleteUDWsHandler(http::Context& c) {
  std::vector<UserDefineWord> list;
  if (!internal::BindListOrAnswer(c, "DeleteUDWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDWsHandler", http::ToJson(list), &userid)) return;
  const ResStatus rs = DeleteUDWs(list, userid);
  http::ResponseSuccess(c, Res(rs), http::ToJson(list));
}

void CheckUDWNameExistHandler(http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "CheckUDWNameExistHandler", &w)) return;
  const ResStatus rs = w.CheckNameExist();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void CutUDWHandler(http::Context& c) {
  CutRequest req;
  if (!http::BindOrAnswer(c, "CutUDWHandler", &req)) return;
  nlp::CutPreview preview = nlp::CutWords(req.text);
  nlohmann::ordered_json data;
  data["words"] = preview.words;
  data["cut"] = std::move(preview.cut);
  http::ResponseSuccess(c, http::StatusOK, std::move(data));
}

}  // namespace tw::dictionary
