/*
 * Formats local timestamps for chat log rows and inserts a single row over a leased connection.
 */
#include "chat/chat_log.h"

#include <time.h>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::chat {

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills this local struct instead of shared static storage, so threads cannot
  // overwrite each other's result.
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &local);
  return buf;
}

Status AddChatLog(store::Pool& db, const ChatLog& row) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  // A failed lease skips the insert and shares its error path.
  if (st.ok()) {
    st = conn.Exec(kInsertChatLogSql, row.Question, row.FromIp, row.StartTime, row.EndTime, row.Duration);
  }
  if (!st.ok()) return log::Failed("ChatLog.Add db.Exec failed:", st);
  return Status::OK();
}

}  // namespace tw::chat
