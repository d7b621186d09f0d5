// The chat log: one row per answered question (chatlog table), written when the answer has been
// read to its end.
//
// Thread safety: AddChatLog may run on any thread (each call leases its own connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tw::store { class Pool; }

namespace tw::chat {

// One chat log row (the other columns keep their defaults).
struct ChatLog {
  std::string Question;
  std::string FromIp;
  std::string StartTime;  // local time, 14 digits
  std::string EndTime;
  int32_t Duration = 0;   // whole seconds
};

// The insert of one row; the writer prepares it once per batch.
inline constexpr std::string_view kInsertChatLogSql =
    "insert into chatlog(question,fromip,starttime,endtime,duration) values(?,?,?,?,?)";

// The local time of t as 14 digits (YYYYMMDDhhmmss).
std::string LocalStamp(std::chrono::system_clock::time_point t);

// Inserts one chatlog row on the caller's thread; a failure is logged as "ChatLog.Add db.Exec
// failed:" and returned (90902). Answers go through ChatLogWriter (chat_log_writer.h), which
// uses this only for a row that arrives while it shuts down.
Status AddChatLog(store::Pool& db, const ChatLog& row);

}  // namespace tw::chat
