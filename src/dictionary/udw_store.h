// The users' own segmentation words: rows of table userdefineword and their data operations,
// each of which keeps the server's segmenter in step with the live rows.
//
// Every write runs in its own transaction; the segmenter is changed only after the commit, so a
// cut never sees a word whose row was rolled back. The segmenter locks itself; this unit holds no
// lock of its own. The operations use the pool, the person cache and the segmenter they are
// given, and may run on any thread.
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

// One row of userdefineword. A word is identified by `id`; among the live rows (dr 0) a text
// occurs once (kept by CheckNameExist, not by the table). No field is required: an add without
// freq stores 0, one without pos the empty text.
struct UserDefineWord {
  int32_t id = 0;
  std::string word;
  double freq = 0;  // handed to the segmenter; 0 or below never wins a cut
  std::string pos;  // part-of-speech tag, carried not used
  std::string createdate;
  auth::Person createuser;  // only id is read on add: the user who adds
  std::string modifydate;
  auth::Person modifyuser;  // only id is read on edit and delete: the user who changes
  std::string ts;           // row version the client read (optimistic lock)
  int16_t dr = 0;

  static constexpr std::string_view kRecordName = "UserDefineWord";
  template <class V>
  static void Fields(V& v) {
    v("id", &UserDefineWord::id);
    v("word", &UserDefineWord::word);
    v("freq", &UserDefineWord::freq);
    v("pos", &UserDefineWord::pos);
    v("createdate", &UserDefineWord::createdate);
    v("createuser", &UserDefineWord::createuser);
    v("modifydate", &UserDefineWord::modifydate);
    v("modifyuser", &UserDefineWord::modifyuser);
    v("ts", &UserDefineWord::ts);
    v("dr", &UserDefineWord::dr);
  }

  // Hands word, freq and pos to the segmenter (a present word keeps its entry). 0, or 90902
  // when the segmenter refuses the frequency.
  Status AddDict(nlp::Segmenter& seg) const;
  // 12100 when another live row (id other than this one's) holds exactly this word; 0 when none;
  // 90902 when the count fails.
  Status CheckNameExist(store::Pool& db) const;
  // Name check, then insert (word, freq, pos, createuserid = createuser's id) in one
  // transaction; `id` takes the new row's id; then AddDict. A word or a frequency the segmenter
  // would refuse is refused (90902) before anything is written.
  // Add, Edit and Delete announce "udw" on `changes` (null: none) with their commit.
  Status Add(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
  // Name check, then, where id and ts still match a live row: word, freq, pos, modifyuserid
  // (modifyuser's id), modify_time and ts now, in one transaction. A stale ts is 10001 and
  // changes nothing. After the commit the stored word is replaced in the segmenter by this one,
  // so a new frequency or tag applies even when the text stays the same.
  Status Edit(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
  // Soft-deletes the live row with this id and ts (modifier modifyuser's id) and takes the text
  // the row held out of the segmenter. 10001 for a stale ts, nothing changed.
  Status Delete(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes = nullptr);
};

// Start-up: replays the live rows (in id order) into `seg`. A stored word longer than the
// segmenter takes (written before lengths were checked) is skipped with a WARN line. Returns the
// first failure (a query, a row, a frequency the segmenter refuses) after logging it; logs
// "userdefineword init success..." on success.
Status InitUDW(store::Pool& db, nlp::Segmenter& seg);

// The live rows, newest ts first, with their creator and modifier summaries. 0 with the rows;
// 90904 with an empty list when there is none; a failing status with the rows gathered so far.
Status GetUDWList(store::Pool& db, store::ByteCache& persons, std::vector<UserDefineWord>* out);

// Soft-deletes the rows (each by id and ts) in one transaction, all or nothing, with `userid` as
// modifier; after the commit takes the texts the rows held out of the segmenter, in list order.
// 10001 when a row is no longer live with its ts: then nothing changes, neither table nor
// segmenter. An empty list gives 0.
Status DeleteUDWs(store::Pool& db, nlp::Segmenter& seg, const std::vector<UserDefineWord>& words, int32_t userid,
                  const store::ChangeFeed* changes = nullptr);

}  // namespace tw::dictionary
