/*
 * Answers the stop word requests. The handlers that change rows bind the body, look up the current
 * user, run the store operation, ask for a re-cut and then answer; a failed bind or user lookup
 * ends the request early. A store failure does not: its status goes out in the same final answer
 * as the data.
 */
#include <utility>
#include <vector>

#include "auth/middleware.h"
#include "dictionary/api.h"
#include "dictionary/udsw_store.h"
#include "http/binding.h"
#include "http/envelope.h"

namespace tw::dictionary {

void AddUDSWHandler(const Services& s, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "AddUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "AddUDSWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  // Set after binding, so a creator id sent in the body is replaced by the current user's.
  w.createuser.UserID = userid;
  const Status rs = w.Add(*s.db, *s.segmenter, s.changes);
  // A failed add asks for no re-cut.
  if (rs.ok()) internal::WordsChanged(s);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void GetUDSWsHandler(const Services& s, http::Context& c) {
  std::vector<UserDefineStopWord> list;
  const Status rs = GetUDSWList(*s.db, *s.persons, &list);
  // The list is sent even when the read failed, then with the failing status.
  http::ResponseSuccess(c, rs.status(), http::ToJson(list));
}

void EditUDSWHandler(const Services& s, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "EditUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "EditUDSWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  w.modifyuser.UserID = userid;
  const Status rs = w.Edit(*s.db, *s.segmenter, s.changes);
  if (rs.ok()) internal::WordsChanged(s);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void DeleteUDSWHandler(const Services& s, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "DeleteUDSWHandler", &w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "DeleteUDSWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  // The deleting user is recorded as the row's modifier.
  w.modifyuser.UserID = userid;
  const Status rs = w.Delete(*s.db, *s.segmenter, s.changes);
  if (rs.ok()) internal::WordsChanged(s);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void DeleteUDSWsHandler(const Services& s, http::Context& c) {
  std::vector<UserDefineStopWord> list;
  // A null body binds as an empty list and goes on; one bad record rejects the whole list before
  // the delete is tried.
  if (!internal::BindListOrAnswer(c, "DeleteUDSWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "DeleteUDSWsHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(list); })) {
    return;
  }
  // The user id goes in as an argument, since the records are not stamped with it here as in the
  // single delete.
  const Status rs = DeleteUDSWs(*s.db, *s.segmenter, list, userid, s.changes);
  internal::WordsChanged(s);  // some may have gone even when one failed
  http::ResponseSuccess(c, rs.status(), http::ToJson(list));
}

void CheckUDSWNameExistHandler(const Services& s, http::Context& c) {
  UserDefineStopWord w;
  if (!http::BindOrAnswer(c, "CheckUDSWNameExistHandler", &w)) return;
  const Status rs = w.CheckNameExist(*s.db);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

}  // namespace tw::dictionary
