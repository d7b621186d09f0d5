// Replaying another server's changes of the users' words into this server's segmenter.
#include "dictionary/word_replay.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "nlp/segmenter.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

// Reads every row of `sql` with `read`.
template <class F>
Status ReadRows(store::Pool& db, const char* sql, F read) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.Prepare(sql, &stmt);
  // Ends at the last row with st OK, or at the first failure with that status. Rows before a
  // failure have already gone to `read`, so callers collect into a local map and drop it on error.
  for (bool row = true; st.ok();) {
    if (st = stmt.Step(&row); !st.ok() || !row) break;
    read(stmt);
  }
  return st;
}

}  // namespace

Status WordReplay::Words(store::Pool& db, nlp::Segmenter& seg) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<int32_t, Word> now;
  Status st = ReadRows(db, "select id, word, freq, pos from userdefineword where dr=0", [&](const store::Stmt& s) {
    now[static_cast<int32_t>(s.Int(0))] = Word{s.Text(1), s.Double(2), s.Text(3)};
  });
  // Returning before words_ is touched keeps the old snapshot, so the next replay still finds the
  // whole difference.
  if (!st.ok()) return log::Failed("WordReplay.Words db.Query failed", st);
  // Rows gone first: a text deleted and added again under a new id ends up present.
  for (const auto& [id, w] : words_) {
    if (now.count(id) == 0) seg.RemoveDictWord(w.text);
  }
  for (const auto& [id, w] : now) {
    const auto old = words_.find(id);
    // Compares text, freq and pos, so a change of frequency alone also leads to a replace.
    if (old != words_.end() && old->second == w) continue;
    const Status added = old != words_.end() ? seg.ReplaceDictWord(old->second.text, w.text, w.freq, w.pos)
                                             : seg.AddDictWord(w.text, w.freq, w.pos);
    if (!added.ok()) log::Warn("WordReplay.Words skipped a word", {log::Int("id", id), log::Err(added.message())});
  }
  // Refused words are remembered too, so they are tried again only when their row changes.
  words_ = std::move(now);
  return Status::OK();
}

Status WordReplay::StopWords(store::Pool& db, nlp::Segmenter& seg) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<int32_t, std::string> now;
  Status st = ReadRows(db, "select id, stopword from userdefinestopword where dr=0",
                       [&](const store::Stmt& s) { now[static_cast<int32_t>(s.Int(0))] = s.Text(1); });
  if (!st.ok()) return log::Failed("WordReplay.StopWords db.Query failed", st);
  // All removals come before the additions. If rows 3 and 5 have swapped texts "a" and "b", both
  // are removed first and then both added; mixing the steps could remove one just added.
  for (const auto& [id, text] : stops_) {
    const auto still = now.find(id);
    if (still == now.end() || still->second != text) seg.RemoveStopWord(text);
  }
  for (const auto& [id, text] : now) {
    const auto old = stops_.find(id);
    if (old == stops_.end() || old->second != text) seg.AddStopWord(text);
  }
  stops_ = std::move(now);
  return Status::OK();
}

}  // namespace tw::dictionary
