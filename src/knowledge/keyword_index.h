// The keyword index of the sections: the FTS5 table knowledge_fts, one row per section row of
// knowledge_b (same rowid), holding the section's cut words, the very WordCutString text that is
// embedded. It is written in the transaction that writes the section rows and loses its rows in
// the one that removes them (kn_store.cpp); a database written before it existed gets it built
// at start (InitKeywordIndex).
//
// Tokens: the cut words are joined by spaces, and the tokenizer is unicode61 with every printable
// ASCII character but the space made a token character. A cut word is then one token whatever it
// holds ("c++", "4g", "a.b", "中文"); punctuation outside ASCII (a cut word such as "，") gives no
// token and is never found. The question's words go through the same tokenizer, so a question
// finds a section exactly when they share a cut word. Case is folded (the cut has lower-cased
// ASCII already).
//
// A change of the users' words or stop words changes how text is cut; KeywordRecutter re-cuts
// every row in the background (see there). Vectors are never recomputed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/status.h"
#include "knowledge/recut.h"
#include "store/sqlite_db.h"

namespace tw::nlp { class Segmenter; }

namespace tw::knowledge {

class Progress;

// Sections re-cut per write transaction: each transaction stays a few milliseconds short.
inline constexpr int kRecutBatchSections = 64;

// Start-up step, after the users' words are in the segmenter: creates knowledge_fts when the
// database has none and fills it from the stored sections (each cut as it would be embedded now).
// *recut_pending tells whether a re-cut was under way when the server last stopped (the caller
// requests it again). Logs nothing; the caller reports a failure.
Status InitKeywordIndex(store::Pool& db, const nlp::Segmenter& seg, bool* recut_pending);

// Writes and removes keyword rows inside the write transaction that writes or removes the section
// rows. Belongs to one connection lease and one thread.
class KeywordRows {
 public:
  // Prepares the statements on `conn`, which must outlive the writer.
  static Status Open(const store::Conn& conn, KeywordRows* out);
  // The keyword row of section `rowid`: its cut words.
  Status Put(int64_t rowid, std::string_view cut);
  // Removes the keyword row of section `rowid` (none there: nothing changes).
  Status Delete(int64_t rowid);

 private:
  store::Stmt put_;
  store::Stmt del_;
};

// The FTS5 query of a question's cut words: each quoted as an FTS5 string (a `"` doubled, a NUL
// left out), OR-ed. "" when there is no word. Never an FTS5 syntax error, whatever the words hold.
std::string KeywordMatchExpression(const std::vector<std::string>& words);

// The k sections that best match the question's words, best first, as (rowid, score): the score
// is BM25 with k1 = 0, the sum over the question's distinct words found in the section of each
// word's inverse document frequency ln((N - n + 0.5) / (n + 0.5) + 1) (N rows, n of them holding
// the word); ties go to the smaller rowid. How often a word occurs in a section does not count
// (the splitter makes sections of about the same length, so BM25's length part would not either):
// the score then needs only each word's list of rows, not FTS5's bm25() on every matching row,
// which costs ten times as much at 100k sections. *out is empty when no word is found.
Status KeywordScores(const store::Conn& conn, const std::vector<std::string>& words, int k,
                     std::vector<std::pair<int64_t, double>>* out);

// The number of rows of the keyword index, from the totals FTS5 keeps (no scan).
Status KeywordRowCount(const store::Conn& conn, int64_t* rows);

// The pieces of a cut text (split at single spaces), empty pieces dropped.
std::vector<std::string_view> CutPieces(std::string_view cut);

// Re-cuts every keyword row from its section's text with the segmenter as it is now, on a thread
// of its own: in batches of kRecutBatchSections, each read, cut and written in one short write
// transaction, so questions and document writes go on between them. The run shows as a job of
// `progress` (op "recut", total = the rows at the start, embedded = the rows done). A Request
// while a run is under way restarts it from the first row; never two runs at once. A failed run
// is logged and left (the next Request, or the next start, runs again).
//
// Thread safety: Request may be called from any thread. The destructor stops a run between two
// batches and joins the thread; the services must outlive it.
class KeywordRecutter final : public SectionRecut {
 public:
  // progress may be null (nothing shown).
  KeywordRecutter(store::Pool& db, const nlp::Segmenter& seg, Progress* progress);
  ~KeywordRecutter() override;
  KeywordRecutter(const KeywordRecutter&) = delete;
  KeywordRecutter& operator=(const KeywordRecutter&) = delete;

  void Request() override;
  uint64_t Requests() const override;
  // Blocks until no run is requested or under way (tests, benches).
  void WaitIdle();
  // Runs that went to the end since construction.
  int64_t completed() const;

 private:
  void Loop();
  // One run; false when it was interrupted by a new request or the stop.
  bool Run(uint64_t generation);
  bool Superseded(uint64_t generation) const;

  store::Pool& db_;
  const nlp::Segmenter& seg_;
  Progress* progress_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // generation of the latest request
  uint64_t done_ = 0;       // generation the last finished (or failed) run started for
  bool running_ = false;
  bool stop_ = false;
  int64_t completed_ = 0;
  std::thread worker_;  // last: started once the members above exist
};

// The creation statement of the re-cut mark's table (the same on SQLite and PostgreSQL).
const char* KeywordStateTableSql();

}  // namespace tw::knowledge
