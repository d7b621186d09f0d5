#include "chat/chat_stream.h"

#include <chrono>
#include <memory>
#include <utility>

#include "chat/chat_log.h"
#include "chat/chat_log_writer.h"
#include "chat/ds_client.h"
#include "chat/events.h"
#include "chat/provider_request.h"
#include "chat/provider_stream.h"
#include "chat/qa_admission.h"
#include "core/log.h"
#include "http/binding.h"
#include "knowledge/retriever.h"

namespace tw::chat {
namespace {

// An admitted question on its way to the stream body.
struct Question {
  ChatLog row;  // question and address; the times are filled at the end
  std::chrono::system_clock::time_point start_wall;
  std::chrono::steady_clock::time_point start;
};

// The status that refuses the question before any work (too long, not admitted), or StatusOK
// with *ticket holding its place in flight.
ResStatus Admit(const Services& svc, const ChatLog& row, QaAdmission::Ticket* ticket) {
  if (svc.max_question_chars > 0 && CountChars(row.Question) > static_cast<uint64_t>(svc.max_question_chars)) {
    if (svc.admission != nullptr) svc.admission->Refuse(row.FromIp, "question too long");
    return StatusQaTooLong;
  }
  if (svc.admission == nullptr) return StatusOK;
  *ticket = svc.admission->Admit(row.FromIp);
  return ticket->admitted() ? StatusOK : StatusQaBusy;
}

// The context for the question; "" for an empty knowledge base (nothing to search) and when
// retrieval fails (the retriever has reported it).
std::string RetrieveContext(const knowledge::Retriever& retriever, const Status& knowledge, std::string_view question) {
  std::string context;
  if (knowledge.status() == StatusKNEmpty) return context;
  if (!retriever.Context(question, &context).ok()) context.clear();
  return context;
}

// Sends req and feeds the body to relay as it arrives. An answer other than 200 is logged and
// told with the event of its status; its body is not read.
DsResult CallProvider(ProviderClient& client, const DsRequest& req, StreamRelay& relay, EventSender& send) {
  DsAnswer answer;
  answer.on_response = [&send](int status) {
    if (status == 200) return true;
    const ResStatus mapped = DsErrResStatus(status);
    log::Info(std::string("ChatHandler resp.StatusCode failed:") + std::string(Msg(mapped)));
    send(StatusEvent(mapped));
    return false;
  };
  answer.on_body = [&relay](std::string_view piece) { return relay.Feed(piece); };
  return client.Do(req, answer);
}

// The provider could not be reached: logged and told with a 90915 event.
void ProviderUnreachable(const Status& st, EventSender& send) {
  log::Error("ChatHandler client.Do(req) failed:", {log::Err(st.message())});
  send(StatusEvent(StatusDsAPIError));
}

// The chat log row of an answered question (its failure is logged by the writer).
void WriteChatLog(ChatLogWriter& writer, Question q) {
  const auto end = std::chrono::steady_clock::now();
  q.row.StartTime = LocalStamp(q.start_wall);
  q.row.EndTime = LocalStamp(std::chrono::system_clock::now());
  q.row.Duration = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(end - q.start).count());
  writer.Add(std::move(q.row));
}

// The answer of an admitted question: the steps of ChatHandler's contract, in order.
void Answer(const Services& svc, Question q, EventSender& send) {
  const std::shared_ptr<const DsStatus> settings = svc.settings->Snapshot();
  if (settings->ApiKey.empty()) {
    send(StatusEvent(StatusAPIKeyNotExist));
    return;
  }
  const Status knowledge = svc.retriever->CheckNotEmpty();
  if (!knowledge.ok()) send(StatusEvent(knowledge.status()));

  const std::string context = RetrieveContext(*svc.retriever, knowledge, q.row.Question);

  DsRequest req;
  if (Status st = BuildChatRequest(svc.llm_model, q.row.Question, *settings, context, &req); !st.ok()) {
    ProviderUnreachable(st, send);
    return;
  }
  StreamRelay relay([&send](const std::string& event) { send(event); });
  const DsResult result = CallProvider(*svc.client, req, relay, send);
  if (!result.responded) {
    ProviderUnreachable(result.error, send);
    return;
  }
  if (result.status != 200) return;
  relay.Finish(result.error);

  WriteChatLog(*svc.log_writer, std::move(q));
}

}  // namespace

void ChatHandler(const Services& svc, http::Context& c) {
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

  Question q;
  q.row.Question = std::move(params.Question);
  q.row.FromIp = c.ClientIP();
  auto ticket = std::make_shared<QaAdmission::Ticket>();
  if (const ResStatus refused = Admit(svc, q.row, ticket.get()); refused != StatusOK) {
    c.Stream("text/event-stream", [refused](http::StreamWriter& w) { w.Write(StatusEvent(refused)); });
    return;
  }
  q.start_wall = std::chrono::system_clock::now();
  q.start = std::chrono::steady_clock::now();

  c.Stream("text/event-stream", [svc, q = std::move(q), ticket](http::StreamWriter& w) mutable {
    // The place in flight is held until this body returns, on every path (a stream body that
    // never runs gives it back with the request).
    const QaAdmission::Ticket held = std::move(*ticket);
    EventSender send(w);
    Answer(svc, std::move(q), send);
  });
}

}  // namespace tw::chat
