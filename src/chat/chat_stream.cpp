#include "chat/chat_stream.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/chat_log_writer.h"
#include "chat/ds_client.h"
#include "chat/qa_admission.h"
#include "core/log.h"
#include "http/json_writer.h"
#include "store/sqlite_db.h"

namespace tw::chat {
namespace {

enum class LineKind { kSkipped, kBadJson, kOther };

// One line of the provider's stream: sends the event of a data line that carries a piece.
LineKind RelayLine(std::string_view line, const std::function<void(const std::string&)>& send) {
  if (line.empty() || line == "data: [DONE]") return LineKind::kSkipped;
  if (line.size() <= 6 || !line.starts_with("data: ")) return LineKind::kOther;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line.substr(5));
    if (!j.is_object()) throw std::invalid_argument("cannot unmarshal " + std::string(j.type_name()) + " into an object");
  } catch (const std::exception& e) {
    log::Error("ChatHandler json.Unmarshal failed:", {log::Err(e.what())});
    return LineKind::kBadJson;
  }
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return LineKind::kOther;
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object()) return LineKind::kOther;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return LineKind::kOther;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return LineKind::kOther;
  send(EncodeEvent(content->get_ref<const std::string&>(), true, StatusOK));
  return LineKind::kOther;
}

}  // namespace

std::string EncodeEvent(std::string_view content, bool ok, ResStatus status) {
  std::string out = "data:{\"content\":";
  http::AppendJsonString(&out, content);
  out += ok ? ",\"ok\":true,\"resStatus\":" : ",\"ok\":false,\"resStatus\":";
  out += std::to_string(static_cast<int64_t>(status));
  out += "}\n\n";
  return out;
}

std::string StatusEvent(ResStatus status) { return EncodeEvent(Msg(status), false, status); }

std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context) {
  nlohmann::ordered_json body;
  body["model"] = model;
  nlohmann::ordered_json user, system;
  user["role"] = "user";
  user["content"] = question;
  system["role"] = "system";
  system["content"] = settings.Prompt + std::string(context);
  body["messages"] = nlohmann::ordered_json::array({std::move(user), std::move(system)});
  body["stream"] = true;
  body["max_tokens"] = static_cast<int16_t>(settings.MaxTokens);
  body["temperature"] = http::Float32Value(settings.Temperature);
  body["top_p"] = http::Float32Value(settings.TopP);
  body["top_k"] = 0;
  body["frequency_penalty"] = 0;
  return http::Marshal(body);
}

bool LineReader::Feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line) {
  if (overflowed_ || stopped_) return false;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() >= kMaxLine) {
        overflowed_ = true;
        pending_.clear();
        return false;
      }
      pending_.append(bytes);
      return true;
    }
    if (pending_.size() + nl + 1 > kMaxLine) {
      overflowed_ = true;
      pending_.clear();
      return false;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = bytes.substr(0, nl);
    } else {
      pending_.append(bytes.substr(0, nl));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool go_on = on_line(line);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &local);
  return buf;
}

ResStatus AddChatLog(store::Pool& db, const ChatLog& row, Status* error) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (st.ok()) {
    st = conn.Exec("insert into chatlog(question,fromip,starttime,endtime,duration) values(?,?,?,?,?)",
                   row.Question, row.FromIp, row.StartTime, row.EndTime, row.Duration);
  }
  if (!st.ok()) {
    log::Error("ChatLog.Add db.Exec failed:", {log::Err(st.message())});
    if (error != nullptr) *error = st;
    return StatusInternalError;
  }
  return StatusOK;
}

void ChatHandler(const ChatServices& svc, http::Context& c) {
  if (c.HasHeader(kHopHeader)) {
    // A plain error status: the provider client that sent it reports a provider error (90915)
    // to its own asker and writes no row, where an event would pass for an answer.
    if (svc.admission != nullptr) svc.admission->Refuse(c.ClientIP(), "sent by a provider client of this program");
    c.Data(508, "text/plain; charset=utf-8", "provider address leads back to this server\n");
    return;
  }
  QuestionParams params;
  http::BindResult bound = http::BindJSON(c.body(), &params);
  if (!bound.ok()) {
    http::AnswerBindFailure(c, "ChatHandler", bound);
    return;
  }
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");

  ChatLog row;
  row.Question = std::move(params.Question);
  row.FromIp = c.ClientIP();

  ResStatus refused = StatusOK;
  auto ticket = std::make_shared<QaAdmission::Ticket>();
  if (svc.max_question_chars > 0 && CountChars(row.Question) > static_cast<uint64_t>(svc.max_question_chars)) {
    refused = StatusQaTooLong;
    if (svc.admission != nullptr) svc.admission->Refuse(row.FromIp, "question too long");
  } else if (svc.admission != nullptr) {
    *ticket = svc.admission->Admit(row.FromIp);
    if (!ticket->admitted()) refused = StatusQaBusy;
  }
  if (refused != StatusOK) {
    c.Stream("text/event-stream", [refused](http::StreamWriter& w) { w.Write(StatusEvent(refused)); });
    return;
  }

  const auto start_wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();

  c.Stream("text/event-stream", [&svc, row = std::move(row), start_wall, start, ticket](http::StreamWriter& w) mutable {
    // The place in flight is held until this body returns, on every path (a stream body that
    // never runs gives it back with the request).
    const QaAdmission::Ticket held = std::move(*ticket);
    bool browser_gone = false;
    auto send = [&](const std::string& event) {
      if (!browser_gone && !w.Write(event)) browser_gone = true;
    };
    const std::shared_ptr<const DsStatus> settings = svc.settings->Snapshot();
    if (settings->ApiKey.empty()) {
      send(StatusEvent(StatusAPIKeyNotExist));
      return;
    }
    const ResStatus knowledge =
        svc.check_knowledge_empty ? svc.check_knowledge_empty() : StatusOK;
    if (knowledge != StatusOK) send(StatusEvent(knowledge));

    // The provider request: the context is empty when retrieval fails (it logs its own error).
    std::string context;
    if (svc.query_content && !svc.query_content(row.Question, &context).ok()) context.clear();
    DsRequest req;
    req.url = settings->Url + "/chat/completions";
    if (Status st = DsClient::ParseUrl(req.url); !st.ok()) {
      log::Error("ChatHandler http.NewRequest failed:", {log::Err(st.message())});
      log::Error("ChatHandler client.Do(req) failed:", {log::Err(st.message())});
      send(StatusEvent(StatusDsAPIError));
      return;
    }
    req.headers = {"Content-Type: application/json", "Authorization: Bearer " + settings->ApiKey};
    req.body = BuildChatBody(svc.llm_model, row.Question, *settings, context);

    LineReader reader;
    auto on_line = [&](std::string_view line) {
      RelayLine(line, send);
      return true;
    };
    DsAnswer answer;
    answer.on_response = [&](int status) {
      if (status == 200) return true;
      const ResStatus mapped = DsErrResStatus(status);
      log::Info(std::string("ChatHandler resp.StatusCode failed:") + std::string(Msg(mapped)));
      send(StatusEvent(mapped));
      return false;
    };
    answer.on_body = [&](std::string_view piece) { return reader.Feed(piece, on_line); };
    const DsResult result = svc.client->Do(req, answer);
    if (!result.responded) {
      log::Error("ChatHandler client.Do(req) failed:", {log::Err(result.error.message())});
      send(StatusEvent(StatusDsAPIError));
      return;
    }
    if (result.status != 200) return;
    // The last line may end without a line feed, at the end of the body or at a read failure.
    if (!reader.overflowed() && !reader.pending().empty()) {
      std::string last = reader.pending();
      if (last.back() == '\r') last.pop_back();
      const LineKind kind = RelayLine(last, send);
      if (!result.error.ok() && kind == LineKind::kOther) {
        log::Error("ChatHandler scanner.Scan failed:", {log::Err(result.error.message())});
      }
    }
    const auto end = std::chrono::steady_clock::now();
    row.StartTime = LocalStamp(start_wall);
    row.EndTime = LocalStamp(std::chrono::system_clock::now());
    row.Duration = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(end - start).count());
    if (svc.log_writer != nullptr) {
      svc.log_writer->Add(std::move(row));
    } else {
      AddChatLog(*svc.db, row);
    }
  });
}

}  // namespace tw::chat
