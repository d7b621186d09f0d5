// The single writer of chat log rows.
//
// With the rollback journal every writer needs the file's one write lock, and a crowd of
// questions ending at once, each inserting its own row, made some of them give up with "database
// is locked". Instead, every row goes through this writer: one thread takes the queued rows and
// inserts them in one transaction per batch (up to kMaxBatch rows). While the database is busy
// (another connection holds the write lock, e.g. a document add that embeds for minutes) the
// batch is tried again after a pause; a row waits, it is never dropped for being late.
//
// Add queues a row and waits for the outcome of its own row, so a question's stream ends only
// once its row is committed (a client that reads the dashboard right after its answer sees it).
// A failure other than a busy database (no table, a damaged file) fails the rows concerned: each
// is logged as "ChatLog.Add db.Exec failed:" and its Add returns the failure (90902).
//
// Memory: the queue holds at most kMaxQueuedRows rows and kMaxQueuedBytes bytes of row text.
// At the bound Add waits for room (the question's worker waits, as it would on the database);
// a single row larger than the byte bound is still taken once the queue is empty. Since every
// caller waits for its own row, the queue can never hold more rows than there are questions in
// flight, which the question admission caps.
//
// Thread safety: Add may be called from any number of threads. The destructor writes what is
// queued (giving up on a database that stays busy past kShutdownPatience) and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "chat/chat_log.h"
#include "core/status.h"

namespace tw::store { class Pool; }

namespace tw::chat {

class ChatLogWriter {
 public:
  static constexpr size_t kMaxBatch = 128;
  static constexpr size_t kMaxQueuedRows = 4096;
  static constexpr size_t kMaxQueuedBytes = size_t{32} << 20;
  // Pause before a busy batch is tried again; it doubles up to kMaxBusyPause.
  static constexpr std::chrono::milliseconds kBusyPause{20};
  static constexpr std::chrono::milliseconds kMaxBusyPause{1000};
  // How long the destructor keeps retrying a busy database for the rows still queued.
  static constexpr std::chrono::seconds kShutdownPatience{5};

  // Starts the writer thread. REQUIRES: db outlives the writer.
  explicit ChatLogWriter(store::Pool& db);
  ~ChatLogWriter();
  ChatLogWriter(const ChatLogWriter&) = delete;
  ChatLogWriter& operator=(const ChatLogWriter&) = delete;

  // Queues row and waits until it is committed (OK) or has failed (logged; the failure carries
  // 90902 and the database's message).
  Status Add(ChatLog row);

  // Batches committed so far (for tests: rows arriving together share a transaction).
  uint64_t batches() const;

 private:
  struct Pending {
    ChatLog row;
    bool done = false;
    Status result;
  };

  void Run();
  // Inserts the batch in one transaction, retrying while the database is busy (at shutdown for
  // at most kShutdownPatience). Sets each item's result and logs each failed row.
  void WriteBatch(const std::deque<Pending*>& batch);
  bool stopping() const;
  static size_t RowBytes(const ChatLog& row);

  store::Pool& db_;

  mutable std::mutex mu_;  // guards the queue and the flags: Add and the writer thread meet here
  std::condition_variable work_;   // rows queued or stopping
  std::condition_variable room_;   // room in the queue
  std::condition_variable done_;   // a batch finished
  std::deque<Pending*> queue_;     // owned by the waiting Add calls
  size_t queued_bytes_ = 0;
  bool stopping_ = false;
  uint64_t batches_ = 0;

  std::thread thread_;  // last: started once the members above exist
};

}  // namespace tw::chat
