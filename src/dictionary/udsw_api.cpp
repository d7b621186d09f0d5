#include <utility>
#include <vector>

#include "dictionary/api.h"
#include "dictionary/udsw_store.h"
#include "http/binding.h"
#include "http/envelope.h"

namespace tw::dictionary {

void AddUDSWHandler(const App& app, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "AddUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "AddUDSWHandler", http::ToJson(w), &userid)) return;
  w.createuser.UserID = userid;
  const ResStatus rs = w.Add(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void GetUDSWsHandler(const App& app, http::Context& c) {
  std::vector<UserDefineStopWord> list;
  const ResStatus rs = GetUDSWList(app, &list);
  http::ResponseSuccess(c, rs, http::ToJson(list));
}

void EditUDSWHandler(const App& app, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "EditUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "EditUDSWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Edit(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void DeleteUDSWHandler(const App& app, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "DeleteUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDSWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Delete(app);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

void DeleteUDSWsHandler(const App& app, http::Context& c) {
  std::vector<UserDefineStopWord> list;
  if (!internal::BindListOrAnswer(c, "DeleteUDSWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDSWsHandler", http::ToJson(list), &userid)) return;
  const ResStatus rs = DeleteUDSWs(app, list, userid);
  http::ResponseSuccess(c, rs, http::ToJson(list));
}

void CheckUDSWNameExistHandler(const App& app, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "CheckUDSWNameExistHandler", &w)) return;
  const ResStatus rs = w.CheckNameExist(*app.db);
  http::ResponseSuccess(c, rs, http::ToJson(w));
}

}  // namespace tw::dictionary
