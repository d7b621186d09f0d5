// Streamed answers: the question endpoint's records, the event format, the line reader of the
// provider's stream, the provider request, the chat log row and the handler that ties them.
//
// A question runs on its request thread from start to end: the stream body of the answer calls
// the provider through DsClient on that same thread and writes each piece to the browser as it
// arrives. The provider call is not tied to the browser: when the browser goes away the answer
// is still read to its end and the chat log row written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ds_settings.h"
#include "chat/provider_address.h"
#include "core/status.h"
#include "http/binding.h"
#include "http/context.h"
#include "core/result_codes.h"

namespace tw::store { class Pool; }

namespace tw::chat {

class DsClient;
class QaAdmission;
class ChatLogWriter;

struct DsChatMessage {
  std::string Role;
  std::string Content;
  static constexpr std::string_view kRecordName = "DsChatMessage";
  template <class V>
  static void Fields(V& v) {
    v("role", &DsChatMessage::Role);
    v("content", &DsChatMessage::Content);
  }
};

struct QuestionParams {
  std::string Question;
  std::vector<DsChatMessage> History;  // accepted, not used
  static constexpr std::string_view kRecordName = "QuestionParams";
  template <class V>
  static void Fields(V& v) {
    v("question", &QuestionParams::Question);
    v("history", &QuestionParams::History);
  }
};

// One chat log row (the other columns keep their defaults).
struct ChatLog {
  std::string Question;
  std::string FromIp;
  std::string StartTime;  // local time, 14 digits
  std::string EndTime;
  int32_t Duration = 0;   // whole seconds
};

// What the question endpoint uses; main builds it and keeps it alive while serving.
struct ChatServices {
  store::Pool* db = nullptr;
  DsSettings* settings = nullptr;
  DsClient* client = nullptr;
  std::string llm_model = "deepseek-chat";
  // 0 when a live knowledge document exists, 11301 when none, 90902 when the check failed.
  std::function<ResStatus()> check_knowledge_empty;
  // The context text retrieved for a question.
  std::function<Status(std::string_view question, std::string* context)> query_content;
  // Admission of questions (cap in flight, rate per address); null admits every question.
  QaAdmission* admission = nullptr;
  // Longest question in characters (UTF-8 code points); 0: no limit.
  int64_t max_question_chars = 0;
  // The single writer of chat log rows; null inserts each row on the question's thread.
  ChatLogWriter* log_writer = nullptr;
  // This server's port and addresses, for refusing a provider address that leads back here.
  SelfAddress self;
};

// "data:" + the event as compact JSON + "\n\n".
std::string EncodeEvent(std::string_view content, bool ok, ResStatus status);
// The status event: the status's message, ok false.
std::string StatusEvent(ResStatus status);

// The provider request body: model, the question as "user" then prompt + context as "system",
// stream true, max_tokens, temperature, top_p, top_k 0, frequency_penalty 0.
std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context);

// Splits a byte stream into lines at "\n" (a "\r" before it removed). A line that does not fit
// into kMaxLine bytes together with its line feed makes the reader overflow.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  // Feeds bytes; calls on_line for each complete line. Returns false once the reader overflowed
  // (or on_line returned false); later calls do nothing.
  bool Feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  // The bytes of an unfinished last line.
  const std::string& pending() const { return pending_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::string pending_;
  bool overflowed_ = false;
  bool stopped_ = false;
};

// The local time of t as 14 digits (YYYYMMDDhhmmss).
std::string LocalStamp(std::chrono::system_clock::time_point t);
// Inserts one chatlog row; 90902 (logged "ChatLog.Add db.Exec failed:") on failure.
ResStatus AddChatLog(store::Pool& db, const ChatLog& row, Status* error = nullptr);

// POST /api/v1/chat/qa (public). In this order: a request carrying the hop header (it came from
// a provider client of this program: the provider address leads back here) is answered with a
// plain 508; the body is bound (1001 envelope on failure); a question longer than
// max_question_chars gets one 12601 event; a question not admitted gets one 12600 event. None
// of these calls the provider, retrieves or writes a row. An admitted question holds its place
// in flight until its provider call and its chat log row are done.
void ChatHandler(const ChatServices& svc, http::Context& c);

}  // namespace tw::chat
