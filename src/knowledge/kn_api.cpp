/*
 * Answers the knowledge requests over HTTP: the body is bound to a record, a data operation runs
 * on it, and its status goes out together with the record or result. Handlers that change
 * documents take the acting user from the login before they touch the database. A failed operation
 * is answered by the same call as a successful one, with the status telling them apart, while a
 * helper that refuses a request has already answered it and the handler just returns. The
 * retrieval test checks its own input and gathers the field errors into one answer.
 */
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
#include "knowledge/retriever.h"

namespace tw::knowledge {
namespace {

// After an add or edit has been answered: frees the document and, for a large one, gives the heap
// back (the sections, vectors and copies of the text were freed as the operation ended).
void ReleaseDocument(const Services& s, Knowledge* k) {
  // Measured first, because the next line empties both texts.
  const size_t bytes = k->Content.TxtContent.size() + k->Content.TxtJsonb.size();
  *k = Knowledge{};
  if (s.memory != nullptr) s.memory->AfterLargeWork(bytes);
}

// Body of the retrieval test.
struct HitTestRequest {
  // Fields the client leaves out keep these defaults: an empty mode means vector search, and a
  // limit of 0 leaves the number of hits to retrieval.
  std::string question;
  std::string mode;
  int32_t limit = 0;

  static constexpr std::string_view kRecordName = "HitTestRequest";
  template <class V>
  static void Fields(V& v) {
    v("question", &HitTestRequest::question);
    v("mode", &HitTestRequest::mode);
    v("limit", &HitTestRequest::limit);
  }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "中a" is four bytes and gives
// 2. The text is not validated.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ordered_json keeps the order of insertion, so the fields reach the client in the order written
// here.
nlohmann::ordered_json HitJson(const Hit& h) {
  nlohmann::ordered_json j;
  j["hid"] = h.hid;
  j["name"] = h.name;
  j["serialnumber"] = h.serialnumber;
  j["sectiontxt"] = h.sectiontxt;
  j["score"] = h.score;
  j["vectorscore"] = h.vectorscore;
  j["keywordscore"] = h.keywordscore;
  j["words"] = h.words;
  return j;
}

}  // namespace

// The checks run through question, mode and limit without stopping at the first error, so a client
// sees what is wrong with them in one answer. Retrieval starts only when `refused` is still empty.
void HitTestHandler(const Services& s, http::Context& c) {
  HitTestRequest req;
  if (!http::BindOrAnswer(c, "HitTestHandler", &req)) return;
  nlohmann::ordered_json refused = nlohmann::ordered_json::object();
  RetrievalQuery q;
  // A question of nothing but ASCII blanks counts as missing. The length is taken in characters,
  // so 4000 Chinese characters pass although they are 12000 bytes.
  if (req.question.find_first_not_of(" \t\r\n") == std::string::npos) {
    refused["question"] = "question为必填字段";
  } else if (CodePoints(req.question) > kHitTestMaxQuestionChars) {
    refused["question"] = "question长度不能超过" + std::to_string(kHitTestMaxQuestionChars) + "个字符";
  }
  if (req.mode.empty()) {
    q.mode = RetrievalMode::kVector;  // the default mode
  } else if (req.mode == "keyword") {
    // Matched by hand ahead of the parser; the refusal text below offers just vector and hybrid.
    q.mode = RetrievalMode::kKeyword;
  } else if (!ParseRetrievalMode(req.mode, &q.mode)) {
    refused["mode"] = "mode必须是[vector hybrid]中的一个";
  }
  if (req.limit < 0 || req.limit > kHitTestMaxLimit) {
    refused["limit"] = "limit必须在0到" + std::to_string(kHitTestMaxLimit) + "之间";
  }
  if (!refused.empty()) {
    // Logged before the answer, since the messages are moved out of `refused` there.
    log::Error("HitTestHandler invalid param", {log::Err(refused.dump())});
    http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(refused));
    return;
  }
  q.question = req.question;
  q.hits = req.limit;
  Retrieval r;
  const Status st = s.retriever->Retrieve(q, &r);
  nlohmann::ordered_json data;
  data["words"] = r.words;
  // Set to an array up front so that no hits gives [] and not null, also when retrieval failed.
  data["hits"] = nlohmann::ordered_json::array();
  for (const Hit& h : r.hits) data["hits"].push_back(HitJson(h));
  http::ResponseSuccess(c, st.status(), std::move(data));
}

// After a read error midway the list holds the rows read so far, and they are sent along with the
// failure status.
void GetKnowledgeListHandler(const Services& s, http::Context& c) {
  std::vector<Knowledge> list;
  const Status st = GetKnowledgeList(*s.db, *s.persons, &list);
  http::ResponseSuccess(c, st.status(), http::ToJson(list));
}

void GetKnowledgeDetailHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "GetKnowledgeDetailHandler", &k)) return;
  // k is replaced only once the row has been read, so for a document that is not found the client
  // gets its own request back.
  const Status st = GetDetailByID(*s.db, *s.persons, &k);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
}

void CheckKNNameExistHandler(const Services& s, http::Context& c) {
  Knowledge k;
  if (!http::BindOrAnswer(c, "CheckNameExistHandler", &k)) return;
  // The check leaves out the document with k's own ID, so one being edited does not clash with its
  // own name.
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
  // The logged-in user replaces whatever creator the body named.
  k.CreateUser.UserID = userid;
  // Add zeroes the ID at the start and sets the new one only after the commit, so a failed add is
  // answered with ID 0.
  const Status st = Add(s, &k);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
  // Has to follow the answer, which is built from k.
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
  // The delete applies only if k's ID and Ts match a live row; a document changed since the client
  // read it is refused with StatusOtherEdit.
  const Status st = Del(*s.db, &k, userid, s.vectors, s.approx, s.changes);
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
  // On success k still carries the Ts the client sent, not the one the update stored, so the
  // client has to read the document again before its next edit.
  const Status st = Edit(s, &k, userid);
  http::ResponseSuccess(c, st.status(), http::ToJson(k));
  ReleaseDocument(s, &k);
}

void GetKnowledgeProgressHandler(const Services& s, http::Context& c) {
  // Needs s.progress to be set, unlike the document writes, which hand the pointer on.
  http::ResponseSuccess(c, StatusOK, http::ToJson(s.progress->Snapshot()));
}

void GetKnowledgeLimitsHandler(const Services&, http::Context& c) {
  nlohmann::ordered_json data;
  data["maxbody"] = http::kDocumentBodyBytes;
  http::ResponseSuccess(c, StatusOK, std::move(data));
}

}  // namespace tw::knowledge
