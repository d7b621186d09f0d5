/*
 * Keeps a word index beside the stored sections, builds it when the database has none, and ranks
 * sections by the words they share with a question. The write path puts and deletes rows through
 * prepared statements inside the caller's transaction, while a search reads one row list per word
 * and merges the lists into scores. When the segmenter's words change, a background thread walks
 * the index in short transactions and cuts the texts again. A mark in knowledge_ftsstate spans
 * that walk: it is set before the first batch and cleared after the last, so a start after an
 * interrupted walk can tell that rows may still be cut the old way. The thread and its callers
 * share a few counters under one mutex.
 */
#include "knowledge/keyword_index.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "knowledge/dialect.h"
#include "knowledge/progress.h"
#include "nlp/segmenter.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

// One row: whether a re-cut was under way (1) or the rows are cut as the segmenter cuts (0).
constexpr char kStateTableSql[] =
    "create table if not exists knowledge_ftsstate (id integer primary key, recut integer not null)";
constexpr char kPutSql[] = "insert into knowledge_fts(rowid, words) values(?,?)";
constexpr char kDeleteSql[] = "delete from knowledge_fts where rowid=?";
constexpr char kBatchSql[] = "select rowid, words from knowledge_fts where rowid>? order by rowid limit ?";
constexpr char kSectionTextSql[] = "select sectiontxt from knowledge_b where rowid=?";
constexpr char kUpdateSql[] = "update knowledge_fts set words=? where rowid=?";

}  // namespace

// Two ways through: an index already there gets just its state table and the mark read, a missing
// one is created and filled in a single write transaction. An error on the way returns with that
// transaction uncommitted, so no half-filled index is left that a later start would take for
// complete.
Status InitKeywordIndex(store::Pool& db, const nlp::Segmenter& seg, bool* recut_pending) {
  *recut_pending = false;
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (!st.ok()) return st;
  bool present = false;
  st = store::TableExists(conn, "knowledge_fts", &present);
  if (!st.ok()) return st;
  store::Transaction tx;
  if (!present) {
    // Under the write lock, look again: another server on the same database may have built it
    // meanwhile.
    if (st = store::Transaction::Begin(conn, &tx); !st.ok()) return st;
    if (st = store::TableExists(conn, "knowledge_fts", &present); !st.ok()) return st;
  }
  if (present) {
    // Inside the transaction the script runs directly on its connection; EnsureSchema is for the
    // path where no transaction was begun.
    st = tx.active() ? conn.ExecScript(kStateTableSql) : store::EnsureSchema(conn, kStateTableSql);
    if (!st.ok()) return st;
    int64_t recut = 0;
    // max() with coalesce gives one row even for an empty table, so a database without a mark
    // reads as 0, nothing pending.
    st = conn.QueryInt("select coalesce(max(recut), 0) from knowledge_ftsstate", &recut);
    *recut_pending = recut != 0;
    if (st.ok() && tx.active()) st = tx.Commit();
    return st;
  }
  if (st = conn.ExecScript(SqlFor(conn).keyword_table); !st.ok()) return st;
  if (st = conn.ExecScript(kStateTableSql); !st.ok()) return st;
  // The rows below are cut with the current segmenter, so the index starts with nothing pending.
  if (st = conn.Exec(SqlFor(conn).set_recut, 0); !st.ok()) return st;
  store::Stmt rows;
  store::Stmt put;
  if (st = conn.Prepare("select rowid, sectiontxt from knowledge_b", &rows); !st.ok()) return st;
  if (st = conn.Prepare(kPutSql, &put); !st.ok()) return st;
  for (bool row = true;;) {
    if (st = rows.Step(&row); !st.ok()) return st;
    if (!row) break;
    put.BindAll(rows.Int(0), seg.WordCutString(rows.Text(1)));
    if (st = put.Exec(); !st.ok()) return st;
  }
  return tx.Commit();
}

Status KeywordRows::Open(const store::Conn& conn, KeywordRows* out) {
  Status st = conn.Prepare(kPutSql, &out->put_);
  if (st.ok()) st = conn.Prepare(kDeleteSql, &out->del_);
  return st;
}

// A plain insert, not a replace: an edit removes the document's old keyword rows through Delete
// before it puts the new ones.
Status KeywordRows::Put(int64_t rowid, std::string_view cut) {
  put_.BindAll(rowid, cut);
  return put_.Exec();
}

Status KeywordRows::Delete(int64_t rowid) {
  del_.BindAll(rowid);
  return del_.Exec();
}

std::string KeywordMatchExpression(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    // FTS5 reads its query as a C string: a NUL would end it inside the quotes.
    std::string quoted;
    for (char c : w) {
      if (c == '\0') continue;
      // Doubling keeps the quote inside the FTS5 string: the word a"b becomes "a""b".
      if (c == '"') quoted += '"';
      quoted += c;
    }
    // A word that was empty or held nothing but NULs adds neither an empty phrase nor a dangling
    // OR.
    if (quoted.empty()) continue;
    if (!out.empty()) out += " OR ";
    out += '"' + quoted + '"';
  }
  return out;
}

Status KeywordRowCount(const store::Conn& conn, int64_t* rows) {
  *rows = 0;
  // PostgreSQL has no FTS5 data table to read the total from, so the rows are counted.
  if (conn.backend() == store::Backend::kPostgres) return conn.QueryInt("select count(*) from knowledge_fts", rows);
  // FTS5's averages record (id 1 of its data table) starts with the row count as an SQLite
  // varint: big-endian groups of 7 bits, the high bit set on all but the last (a ninth byte
  // gives 8 bits).
  store::Stmt q;
  bool found = false;
  Status st = conn.QueryRow("select block from knowledge_fts_data where id=1", &q, &found);
  // Without the record the count stays 0 and the status is OK.
  if (!st.ok() || !found) return st;
  const std::string block = q.BlobValue(0);
  uint64_t v = 0;
  // The bytes 0x82 0x2C, for example, give 2, then 2 * 128 + 44 = 300; the clear high bit of the
  // second byte ends the number, and what follows in the block is not looked at.
  for (size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto b = static_cast<unsigned char>(block[i]);
    if (i == 8) {
      v = (v << 8) | b;
      break;
    }
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  *rows = static_cast<int64_t>(v);
  return Status::OK();
}

// Goes word by word: fetch the rows holding the word, derive its weight from how many there are,
// and merge them into the running list. The best k are picked at the end, since a later word can
// still lift a row that scored low so far.
Status KeywordScores(const store::Conn& conn, const std::vector<std::string>& words, int k,
                     std::vector<std::pair<int64_t, double>>* out) {
  out->clear();
  if (k <= 0) return Status::OK();
  int64_t n_rows = 0;
  if (Status st = KeywordRowCount(conn, &n_rows); !st.ok()) return st;
  const KnowledgeSql& sql = SqlFor(conn);
  store::Stmt posting;
  if (Status st = conn.Prepare(sql.posting, &posting); !st.ok()) return st;
  // The scores so far in ascending rowid; each word's rows (ascending too) are merged in.
  std::vector<std::pair<int64_t, double>> all;
  std::vector<std::pair<int64_t, double>> merged;
  std::vector<int64_t> rows;
  std::unordered_set<std::string> asked;
  for (const std::string& w : words) {
    const std::string match = KeywordMatchExpression({w});
    // The quoted form is the key, so a word the question repeats adds its weight once.
    if (match.empty() || !asked.insert(match).second) continue;
    rows.clear();
    if (sql.posting_takes_expression) {
      posting.BindAll(match);
    } else {
      std::string word = w;
      // The bare word loses its NULs just as the quoted form does, so both kinds of posting
      // statement look for the same word.
      std::erase(word, '\0');
      posting.BindAll(word);
    }
    for (bool row = true;;) {
      if (Status st = posting.Step(&row); !st.ok()) return st;
      if (!row) break;
      rows.push_back(posting.Int(0));
    }
    posting.Reset();
    if (rows.empty()) continue;
    const double n = static_cast<double>(rows.size());
    // Taking at least n keeps total - n from going negative, so the logarithm's argument stays
    // above 1 and a match adds a positive weight. With 100 rows and 10 of them matching, the
    // weight is ln(90.5 / 10.5 + 1), about 2.26.
    const double total = std::max(static_cast<double>(n_rows), n);
    const double idf = std::log((total - n + 0.5) / (n + 0.5) + 1);
    merged.clear();
    merged.reserve(all.size() + rows.size());
    size_t i = 0;
    // Works only while the posting statement returns ascending rowids. Scores for rows 1 and 5
    // merged with a word found in 5 and 9 give 1 unchanged, 5 raised by idf, and 9 with idf alone.
    for (int64_t r : rows) {
      while (i < all.size() && all[i].first < r) merged.push_back(all[i++]);
      if (i < all.size() && all[i].first == r) {
        merged.emplace_back(r, all[i++].second + idf);
      } else {
        merged.emplace_back(r, idf);
      }
    }
    // Rows scored earlier that lie beyond the word's last row keep their scores.
    merged.insert(merged.end(), all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    all.swap(merged);
  }
  auto better = [](const std::pair<int64_t, double>& a, const std::pair<int64_t, double>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  // Only the front k need an order, which partial_sort gives without sorting the rest; fewer
  // matches than k are returned as they are.
  const size_t keep = std::min(all.size(), static_cast<size_t>(k));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
  all.resize(keep);
  *out = std::move(all);
  return Status::OK();
}

// The pieces are views into `cut`, so its text must outlive them. "a  b " gives "a" and "b": a
// space at the front marks an empty piece, which is skipped.
std::vector<std::string_view> CutPieces(std::string_view cut) {
  std::vector<std::string_view> out;
  while (!cut.empty()) {
    const size_t sp = cut.find(' ');
    if (sp != 0) out.push_back(cut.substr(0, sp));
    if (sp == std::string_view::npos) break;
    cut.remove_prefix(sp + 1);
  }
  return out;
}

// The thread starts here but sleeps in Loop until the first Request, as both generation counters
// begin at 0.
KeywordRecutter::KeywordRecutter(store::Pool& db, const nlp::Segmenter& seg, Progress* progress)
    : db_(db), seg_(seg), progress_(progress), worker_([this] { Loop(); }) {}

KeywordRecutter::~KeywordRecutter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

// Counts instead of setting a flag, so a request during a run is noticed. Several of them cost one
// further run: if generation 3 is running and two more arrive, the next run takes 5.
void KeywordRecutter::Request() {
  {
    std::lock_guard lock(mu_);
    ++requested_;
  }
  cv_.notify_all();
}

// A document write compares this count from before its cutting with the one after its commit, to
// learn whether its words may be outdated.
uint64_t KeywordRecutter::Requests() const {
  std::lock_guard lock(mu_);
  return requested_;
}

// A failed run also counts as idle and a stop ends the wait, so returning is no proof of success;
// completed() rises only for runs that reached the end.
void KeywordRecutter::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (!running_ && requested_ == done_); });
}

int64_t KeywordRecutter::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

bool KeywordRecutter::Superseded(uint64_t generation) const {
  std::lock_guard lock(mu_);
  return stop_ || requested_ != generation;
}

void KeywordRecutter::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || requested_ != done_; });
    if (stop_) return;
    const uint64_t generation = requested_;
    running_ = true;
    // Run takes mu_ itself through Superseded, and the mutex is not recursive: holding it here
    // would deadlock, and would block Request for the whole run.
    lock.unlock();
    const bool finished = Run(generation);
    lock.lock();
    running_ = false;
    // A run that failed is not retried until the next request; a superseded one starts again.
    if (finished) {
      done_ = generation;
      ++completed_;
    } else if (requested_ == generation) {
      done_ = generation;
    }
    // Wakes WaitIdle. If a newer request has left requested_ ahead of done_, the wait at the top
    // passes at once and the next run begins.
    cv_.notify_all();
  }
}

bool KeywordRecutter::Run(uint64_t generation) {
  auto failed = [](const char* step, const Status& st) {
    log::Failed(std::string("KeywordRecutter ") + step + " failed:", st);
    return false;
  };
  int64_t total = 0;
  {
    store::Conn conn;
    Status st = db_.Acquire(&conn);
    // Written before any batch and outside their transactions, so a failure or stop midway leaves
    // the mark at 1 for InitKeywordIndex to report.
    if (st.ok()) st = conn.Exec(SqlFor(conn).set_recut, 1);
    if (st.ok()) st = conn.QueryInt("select count(*) from knowledge_fts", &total);
    if (!st.ok()) return failed("start", st);
  }
  ProgressScope progress(progress_, "recut", 0, "", total);
  int64_t last = 0;
  int64_t done = 0;
  while (true) {
    // Checked while no transaction is open, so an interrupted run keeps its committed batches and
    // has nothing to roll back.
    if (Superseded(generation)) return false;
    int n = 0;
    {
      store::Conn conn;
      store::Transaction tx;
      Status st = db_.Acquire(&conn);
      if (st.ok()) st = store::Transaction::Begin(conn, &tx);
      // Null when this database has no statement that reads words and text together; the section
      // texts are then fetched one by one.
      const char* with_text = st.ok() ? SqlFor(conn).recut_batch_with_text : nullptr;
      store::Stmt batch;
      store::Stmt text;
      store::Stmt update;
      if (st.ok()) st = conn.Prepare(with_text != nullptr ? with_text : kBatchSql, &batch);
      if (st.ok() && with_text == nullptr) st = conn.Prepare(kSectionTextSql, &text);
      if (st.ok()) st = conn.Prepare(kUpdateSql, &update);
      if (!st.ok()) return failed("batch", st);
      struct Row {
        int64_t rowid;
        std::string words;
        std::optional<std::string> text;  // read with the batch (with_text), else below
      };
      // The batch is read out in full before the updates, so the select is not still stepping
      // through the table they change.
      std::vector<Row> rows;
      // Continuing after the last rowid, rather than at an offset, keeps the place when documents
      // are added or removed between batches.
      batch.BindAll(last, kRecutBatchSections);
      for (bool row = true;;) {
        if (st = batch.Step(&row); !st.ok()) return failed("batch", st);
        if (!row) break;
        std::optional<std::string> section;
        if (with_text != nullptr && !batch.IsNull(2)) section = batch.Text(2);
        rows.push_back({batch.Int(0), batch.Text(1), std::move(section)});
      }
      batch.Reset();
      for (const auto& [rowid, words, section] : rows) {
        bool found = section.has_value();
        std::string cut;
        if (with_text != nullptr) {
          // A keyword row whose section text is not found keeps its words, and so is not written
          // below.
          cut = found ? seg_.WordCutString(*section) : words;
        } else {
          text.BindAll(rowid);
          if (st = text.Step(&found); !st.ok()) return failed("batch", st);
          cut = found ? seg_.WordCutString(text.Text(0)) : words;
          text.Reset();
        }
        // Rows the new words leave unchanged cost no index write.
        if (cut != words) {
          update.BindAll(cut, rowid);
          if (st = update.Exec(); !st.ok()) return failed("batch", st);
          update.Reset();
        }
        last = rowid;
      }
      if (st = tx.Commit(); !st.ok()) return failed("batch", st);
      n = static_cast<int>(rows.size());
    }
    done += n;
    progress.Update(done);
    // A short batch means the end was reached. With exactly 128 rows, two full batches are
    // followed by an empty one that ends the loop.
    if (n < kRecutBatchSections) break;
  }
  store::Conn conn;
  Status st = db_.Acquire(&conn);
  // A request that came during the run keeps the mark: its own run clears it.
  if (st.ok() && !Superseded(generation)) st = conn.Exec(SqlFor(conn).set_recut, 0);
  if (!st.ok()) return failed("finish", st);
  // Asked once more because a request may arrive just after the mark was cleared: this run then
  // does not count as finished, and the next one sets the mark again.
  return !Superseded(generation);
}

const char* KeywordStateTableSql() { return kStateTableSql; }

}  // namespace tw::knowledge
