#include <utility>
#include <vector>

#include "dictionary/api.h"
#include "dictionary/udsw_store.h"
#include "http/binding.h"
#include "http/envelope.h"

namespace tw::dictionary {
namespace {

http::ResStatus Res(ResStatus status) { return static_cast<http::ResStatus>(status); }

}  // namespace

void AddUDSWHandler(http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "AddUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "AddUDSWHandler", http::ToJson(w), &userid)) return;
  w.createuser.UserID = userid;
  const ResStatus rs = w.Add();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void GetUDSWsHandler(http::Context& c) {
  std::vector<UserDefineStopWord> list;
  const ResStatus rs = GetUDSWList(&list);
  http::ResponseSuccess(c, Res(rs), http::ToJson(list));
}

void EditUDSWHandler(http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "EditUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "EditUDSWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Edit();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void DeleteUDSWHandler(http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "DeleteUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDSWHandler", http::ToJson(w), &userid)) return;
  w.modifyuser.UserID = userid;
  const ResStatus rs = w.Delete();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

void DeleteUDSWsHandler(http::Context& c) {
  std::vector<UserDefineStopWord> list;
  if (!internal::BindListOrAnswer(c, "DeleteUDSWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!internal::CurrentUserOrAnswer(c, "DeleteUDSWsHandler", http::ToJson(list), &userid)) return;
  const ResStatus rs = DeleteUDSWs(list, userid);
  http::ResponseSuccess(c, Res(rs), http::ToJson(list));
}

void CheckUDSWNameExistHandler(http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "CheckUDSWNameExistHandler", &w)) return;
  const ResStatus rs = w.CheckNameExist();
  http::ResponseSuccess(c, Res(rs), http::ToJson(w));
}

}  // namespace tw::dictionary
