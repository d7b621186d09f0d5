#include "chat/chat_stream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "chat/chat_log.h"
#include "chat/chat_log_writer.h"
#include "chat/ds_client.h"
#include "chat/events.h"
#include "chat/history.h"
#include "chat/provider_request.h"
#include "chat/provider_stream.h"
#include "chat/qa_admission.h"
#include "chat/source_ledger.h"
#include "core/log.h"
#include "http/binding.h"
#include "knowledge/retrieval_settings.h"
#include "knowledge/retriever.h"

namespace tw::chat {
namespace {

// An admitted question on its way to the stream body.
struct Question {
  ChatLog row;  // question and address; the times are filled at the end
  std::vector<DsChatMessage> history;
  bool sources = false;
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

// The retrieval settings in force; the defaults when the answer path was given none.
std::shared_ptr<const knowledge::RetrievalSettings> RetrievalSettingsOf(const Services& svc) {
  if (svc.retrieval_settings != nullptr) return svc.retrieval_settings->Snapshot();
  return std::make_shared<const knowledge::RetrievalSettings>();
}

// The hits and the context for the question. An empty knowledge base is not searched; a failed
// retrieval (the retriever has reported it) gives no context and no hits. Either way nothing is
// relevant when a minimum relevance is set.
knowledge::Retrieval Retrieve(const knowledge::Retriever& retriever, const knowledge::RetrievalSettings& rs,
                              const Status& knowledge, std::string_view question, std::string_view previous) {
  knowledge::RetrievalQuery query;
  query.question = question;
  query.previous = previous;
  if (!knowledge::ParseRetrievalMode(rs.Mode, &query.mode)) query.mode = knowledge::RetrievalMode::kVector;
  query.min_relevance = rs.MinRelevance;
  knowledge::Retrieval found;
  if (knowledge.status() != StatusKNEmpty && retriever.Retrieve(query, &found).ok()) return found;
  found = knowledge::Retrieval{};
  found.relevant = rs.MinRelevance <= 0;
  return found;
}

// Sends req and feeds the body to relay as it arrives. An answer other than 200 is logged and
// told with the event of its status; its body is not read.
// on_ok runs once the provider has answered 200, before the first piece is relayed.
DsResult CallProvider(ProviderClient& client, const DsRequest& req, StreamRelay& relay, EventSender& send,
                      const std::function<void()>& on_ok) {
  DsAnswer answer;
  answer.on_response = [&send, &on_ok](int status) {
    if (status == 200) {
      on_ok();
      return true;
    }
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

// The sources event of the hits (when the question asked for it), each hit remembered as given.
void SendSources(const Services& svc, const Question& q, const std::vector<knowledge::Hit>& hits, EventSender& send) {
  if (!q.sources) return;
  if (svc.sources != nullptr) {
    for (const knowledge::Hit& hit : hits) svc.sources->Note(hit.hid, hit.serialnumber);
  }
  send(SourcesEvent(hits));
}

// The answer of an admitted question: the steps of ChatHandler's contract, in order.
void Answer(const Services& svc, Question q, EventSender& send) {
  const std::shared_ptr<const DsStatus> settings = svc.settings->Snapshot();
  if (settings->ApiKey.empty()) {
    send(StatusEvent(StatusAPIKeyNotExist));
    return;
  }
  const std::shared_ptr<const knowledge::RetrievalSettings> rs = RetrievalSettingsOf(svc);
  const Status knowledge = svc.retriever->CheckNotEmpty();
  if (!knowledge.ok()) send(StatusEvent(knowledge.status()));

  const std::string previous = FollowUpOf(q.row.Question, q.history, rs->HistoryTurns);
  const knowledge::Retrieval found = Retrieve(*svc.retriever, *rs, knowledge, q.row.Question, previous);
  if (rs->MinRelevance > 0 && !found.relevant) {
    SendSources(svc, q, {}, send);
    send(EncodeEvent(rs->NoAnswer, true, StatusOK));
    WriteChatLog(*svc.log_writer, std::move(q));
    return;
  }

  const std::vector<DsChatMessage> turns = HistoryTurns(q.history, rs->HistoryTurns);
  DsRequest req;
  if (Status st = BuildChatRequest(svc.llm_model, q.row.Question, *settings, found.context, turns, &req); !st.ok()) {
    ProviderUnreachable(st, send);
    return;
  }
  StreamRelay relay([&send](const std::string& event) { send(event); });
  const DsResult result =
      CallProvider(*svc.client, req, relay, send, [&] { SendSources(svc, q, found.hits, send); });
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
  q.history = std::move(params.History);
  q.sources = params.Sources;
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
    Foreground::Mark mark = svc.foreground != nullptr ? svc.foreground->Begin() : Foreground::Mark();
    EventSender send(w, &mark);
    Answer(svc, std::move(q), send);
  });
}

}  // namespace tw::chat
