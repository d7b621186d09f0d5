/*
 * HTTP handlers for the users' own segmentation words. Each one binds the request body where it
 * has one, finds the current user where a row will be written, runs the data operation and answers
 * with its status and the record or list. The helpers ending in OrAnswer send the error answer
 * themselves before returning false, so a handler then just returns. WordsChanged is called after
 * the data operation, when table and segmenter have been dealt with.
 */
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

// A word longer than the segmenter takes is refused before anything is read or written: logs
// "<handler> invalid param", answers 1001 with the field message under "word" and returns false.
bool WordLengthOrAnswer(http::Context& c, std::string_view handler, const UserDefineWord& w) {
  // The limit counts code points, not bytes, so a Chinese character of three UTF-8 bytes counts as
  // one.
  Status st = nlp::CheckDictWordLength(w.word);
  if (st.ok()) return true;
  log::Error(std::string(handler) + " invalid param", {log::Err(st.message())});
  nlohmann::ordered_json msg;
  msg["word"] = "word长度不能超过" + std::to_string(nlp::kMaxWordCodePoints) + "个字符";
  http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(msg));
  return false;
}

}  // namespace

void AddUDWHandler(const Services& s, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "AddUDWHandler", &w)) return;
  if (!WordLengthOrAnswer(c, "AddUDWHandler", w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "AddUDWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  // Overwrites whatever creator id the body carried, so a client can't add a word in another
  // user's name.
  w.createuser.UserID = userid;
  const Status rs = w.Add(*s.db, *s.segmenter, s.changes);
  if (rs.ok()) internal::WordsChanged(s);
  // A refused add is answered here too, with its status code. After a successful one, w carries
  // the new row's id.
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void GetUDWsHandler(const Services& s, http::Context& c) {
  std::vector<UserDefineWord> list;
  // With no live rows the status is 90904 and the list is empty, which still goes out as an
  // answer.
  const Status rs = GetUDWList(*s.db, *s.persons, &list);
  http::ResponseSuccess(c, rs.status(), http::ToJson(list));
}

void EditUDWHandler(const Services& s, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "EditUDWHandler", &w)) return;
  if (!WordLengthOrAnswer(c, "EditUDWHandler", w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "EditUDWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  // Edit stores this id as modifyuserid, so it must be set before the call and must not come from
  // the body.
  w.modifyuser.UserID = userid;
  const Status rs = w.Edit(*s.db, *s.segmenter, s.changes);
  if (rs.ok()) internal::WordsChanged(s);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

// No length check here: the row is found by id and ts and the text to remove is read from it, so
// an over-long stored word can still be deleted.
void DeleteUDWHandler(const Services& s, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "DeleteUDWHandler", &w)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "DeleteUDWHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(w); })) {
    return;
  }
  w.modifyuser.UserID = userid;
  const Status rs = w.Delete(*s.db, *s.segmenter, s.changes);
  if (rs.ok()) internal::WordsChanged(s);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void DeleteUDWsHandler(const Services& s, http::Context& c) {
  std::vector<UserDefineWord> list;
  if (!internal::BindListOrAnswer(c, "DeleteUDWsHandler invaid parms", &list)) return;
  int32_t userid = 0;
  if (!auth::CurrentUserOrAnswer(c, "DeleteUDWsHandler getCurrentUser failed", &userid,
                                 [&] { return http::ToJson(list); })) {
    return;
  }
  // The one userid is the modifier for the whole list; a modifyuser inside an entry is not read.
  const Status rs = DeleteUDWs(*s.db, *s.segmenter, list, userid, s.changes);
  internal::WordsChanged(s);  // some may have gone even when one failed
  http::ResponseSuccess(c, rs.status(), http::ToJson(list));
}

void CheckUDWNameExistHandler(const Services& s, http::Context& c) {
  UserDefineWord w;
  if (!http::BindOrAnswer(c, "CheckUDWNameExistHandler", &w)) return;
  // Needs no current user, since nothing is written. The id in the body matters: the row with that
  // id is not counted as a clash.
  const Status rs = w.CheckNameExist(*s.db);
  http::ResponseSuccess(c, rs.status(), http::ToJson(w));
}

void CutUDWHandler(const Services& s, http::Context& c) {
  CutRequest req;
  if (!http::BindOrAnswer(c, "CutUDWHandler", &req)) return;
  // Works on the segmenter alone, without the database, so the preview shows the words as this
  // server holds them now.
  nlp::CutPreview preview = s.segmenter->Preview(req.text);
  nlohmann::ordered_json data;
  data["words"] = preview.words;
  data["cut"] = std::move(preview.cut);
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

}  // namespace tw::dictionary
