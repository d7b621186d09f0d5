// The users' own stop words: rows of table userdefinestopword and their data operations, each
// of which keeps the server's segmenter's stop-word set in step with the live rows.
//
// Every write runs in its own transaction; the stop-word set is changed only after the commit.
// The segmenter locks itself; this unit holds no lock of its own. The operations use the pool,
// the person cache and the segmenter they are given, and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/person.h"
#include "core/status.h"
#include "dictionary/word_table.h"
#include "nlp/segmenter.h"

namespace tw::dictionary {

// One row of userdefinestopword. The text is stored and matched exactly as received (no
// trimming, no lower-casing; cut words are lower case, so capitals never match). Among the live
// rows a text occurs once (kept by CheckNameExist, not by the table). No field is required.
struct UserDefineStopWord {
  int32_t id = 0;
  std::string stopword;
  std::string createdate;
  auth::Person createuser;  // only id is read on add: the user who adds
  std::string modifydate;
  auth::Person modifyuser;  // only id is read on edit and delete: the user who changes
  std::string ts;           // row version the client read (optimistic lock)
  int16_t dr = 0;

  static constexpr std::string_view kRecordName = "UserDefineStopWord";
  template <class V>
  static void Fields(V& v) {
    v("id", &UserDefineStopWord::id);
    v("stopword", &UserDefineStopWord::stopword);
    v("createdate", &UserDefineStopWord::createdate);
    v("createuser", &UserDefineStopWord::createuser);
    v("modifydate", &UserDefineStopWord::modifydate);
    v("modifyuser", &UserDefineStopWord::modifyuser);
    v("ts", &UserDefineStopWord::ts);
    v("dr", &UserDefineStopWord::dr);
  }

  // 12200 when another live row (id other than this one's) holds exactly this text; 0 when
  // none; 90902 when the count fails.
  Status CheckNameExist(store::Pool& db) const;
  // Name check, then insert (stopword, createuserid = createuser's id) in one transaction; `id`
  // takes the new row's id; then the text joins the stop-word set.
  // Add, Edit and Delete announce "udsw" on `changes` (null: none) with their commit.
  Status Add(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
  // Name check, then, where id and ts still match a live row: stopword, modifyuserid
  // (modifyuser's id), modify_time and ts now, in one transaction. A stale ts is 10001 and
  // changes nothing. After the commit the stored text is replaced in the set by the new one;
  // the set is left alone when the text is unchanged.
  Status Edit(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
  // Soft-deletes the live row with this id and ts (modifier modifyuser's id) and takes the text
  // the row held out of the set. 10001 for a stale ts, nothing changed.
  Status Delete(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
};

// Start-up: replays the live rows into the stop-word set of `seg`. Returns the first failure
// after logging it; logs "userdefinestopword init success..." on success.
Status InitUDSW(store::Pool& db, nlp::Segmenter& seg);

// The live rows, newest ts first, with their creator and modifier summaries. 0 with the rows;
// 90904 with an empty list when there is none; a failing status with the rows gathered so far.
Status GetUDSWList(store::Pool& db, store::ByteCache& persons, std::vector<UserDefineStopWord>* out);

// Soft-deletes the rows (each by id and ts) in one transaction, all or nothing, with `userid` as
// modifier; after the commit takes the texts the rows held out of the set, in list order. 10001
// when a row is no longer live with its ts: then nothing changes, neither table nor set. An
// empty list gives 0.
Status DeleteUDSWs(store::Pool& db, nlp::Segmenter& seg, const std::vector<UserDefineStopWord>& words,
                   int32_t userid, const store::ChangeFeed* changes = nullptr);

}  // namespace tw::dictionary
