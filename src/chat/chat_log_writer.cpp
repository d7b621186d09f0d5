/*
 * Gathers chat log rows from concurrent callers and inserts them in batches on one background
 * thread. Add queues a pointer to a record on its own stack and sleeps; Run takes a batch off the
 * queue, WriteBatch fills in the results, and Run sets the done flags that release the callers.
 * The mutex guards the queue and flags but is not held during database work.
 */
#include "chat/chat_log_writer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::chat {

ChatLogWriter::ChatLogWriter(store::Pool& db) : db_(db), thread_([this] { Run(); }) {}

// Setting the flag under the mutex keeps a waiter from testing it just before the change and then
// sleeping through the notification. Callers waiting for room wake too and insert their own rows.
ChatLogWriter::~ChatLogWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  thread_.join();
}

size_t ChatLogWriter::RowBytes(const ChatLog& row) {
  return sizeof(ChatLog) + row.Question.size() + row.FromIp.size() + row.StartTime.size() + row.EndTime.size();
}

uint64_t ChatLogWriter::batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

bool ChatLogWriter::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

Status ChatLogWriter::Add(ChatLog row) {
  Pending p;
  p.row = std::move(row);
  const size_t bytes = RowBytes(p.row);
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] {
    return stopping_ || queue_.empty() ||
           (queue_.size() < kMaxQueuedRows && queued_bytes_ + bytes <= kMaxQueuedBytes);
  });
  if (stopping_) {
    // The writer is draining for shutdown: this late row is inserted on the caller's thread.
    lock.unlock();
    return AddChatLog(db_, p.row);
  }
  queue_.push_back(&p);
  queued_bytes_ += bytes;
  work_.notify_one();
  // p lives on this stack until the writer has marked it done.
  done_.wait(lock, [&] { return p.done; });
  return p.result;
}

void ChatLogWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::deque<Pending*> batch;
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue_.front());
      queued_bytes_ -= RowBytes(queue_.front()->row);
      queue_.pop_front();
    }
    room_.notify_all();
    // The mutex must be free during the write: WriteBatch calls stopping(), which locks it again.
    lock.unlock();
    WriteBatch(batch);
    lock.lock();
    // Once the mutex is next released, a caller may return and destroy its record, so these
    // pointers must not be used after that.
    for (Pending* p : batch) p->done = true;
    ++batches_;
    done_.notify_all();
  }
}

void ChatLogWriter::WriteBatch(const std::deque<Pending*>& batch) {
  std::chrono::milliseconds pause = kBusyPause;
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  Status failure;
  for (;;) {
    // Each attempt starts clean, because row failures noted in an abandoned attempt no longer
    // count.
    for (Pending* p : batch) p->result = Status::OK();
    Status st;
    {
      store::Conn conn;
      store::Transaction tx;
      store::Stmt insert;  // finalised before the transaction ends and the lease goes back
      st = db_.Acquire(&conn);
      if (st.ok()) st = store::Transaction::Begin(conn, &tx, /*immediate=*/true);
      if (st.ok()) st = conn.Prepare(kInsertChatLogSql, &insert);
      for (size_t i = 0; st.ok() && i < batch.size(); ++i) {
        const ChatLog& row = batch[i]->row;
        insert.BindAll(row.Question, row.FromIp, row.StartTime, row.EndTime, row.Duration);
        Status one = insert.Exec();
        if (one.ok()) continue;
        if (store::IsBusy(one)) {
          st = one;  // the whole batch is tried again
        } else {
          batch[i]->result = one;  // this row alone fails
        }
      }
      if (st.ok()) st = tx.Commit();
    }
    if (st.ok()) break;
    if (store::IsBusy(st)) {
      const auto now = std::chrono::steady_clock::now();
      // Patience runs from the first busy result seen after stopping, not from the destructor
      // call. It is checked before the pause, which doubles from 20 to 640 ms and then stays at
      // 1000.
      if (stopping() && !stop_seen) stop_seen = now;
      if (!stop_seen || now - *stop_seen < kShutdownPatience) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kMaxBusyPause);
        continue;
      }
    }
    failure = st;
    break;
  }
  for (Pending* p : batch) {
    // A failure of the whole batch marks only rows still OK; a row that failed by itself keeps its
    // own error.
    if (!failure.ok() && p->result.ok()) p->result = failure;
    if (!p->result.ok()) p->result = log::Failed("ChatLog.Add db.Exec failed:", p->result);
  }
}

}  // namespace tw::chat
