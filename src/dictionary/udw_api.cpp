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
  http::ResponseErrorWithMsg(c, CodeInternalError, bound);
  return false;
}

}  // namespace internal

void AddUDWHandler(const App& app, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "AddUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "AddUDWHandler", http::ToJson(w), &userid)) return;
  w.createuser.UserID = userid;
  const ResStatus rs = w.Add(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void GetUDWsHandler(const App& app, http::Context& c) {
  std::vector<UserDefineWord> list;
  const ResStatus rs = GetUDWList(app, &list);
  http::ResponseSuccess(c, rs, http::ToJson(list));
}

void EditUDWHandler(const App& app, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "EditUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "EditUDWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Edit(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void DeleteUDWHandler(const App& app, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "DeleteUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Delete(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void DeleteUDWsHandler(const App& app, http::Context& c) {
  std::vector<UserDefineWord> list;
  if (!internal::BindListOrAnswer(c, "DeleteUDWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDWsHandler", http::ToJson(list), &userid)) return;
  const ResStatus rs = DeleteUDWs(app, list, userid);
  http::ResponseSuccess(c, rs, http::ToJson(list));
}

void CheckUDWNameExistHandler(const App& app, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "CheckUDWNameExistHandler", &w)) return;
  const ResStatus rs = w.CheckNameExist(*app.db);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void CutUDWHandler(const App& app, http::Context& c) {
  CutRequest req;
  if (!http::BindOrAnswer(c, "CutUDWHandler", &req)) return;
  nlp::CutPreview preview = app.segmenter->Preview(req.text);
  nlohmann::ordered_json data;
  data["words"] = preview.words;
  data["cut"] = std::move(preview.cut);
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

}  // namespace tw::dictionary
