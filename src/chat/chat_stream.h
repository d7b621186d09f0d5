// The question endpoint: its records and the handler of a streamed answer.
//
// A question runs on its request thread from start to end: the stream body of the answer calls
// the provider through the provider client on that same thread and writes each piece to the
// browser as it arrives. The provider call is not tied to the browser: when the browser goes
// away the answer is still read to its end and the chat log row written.
//
// The pieces it ties together: events.h (the event format), provider_request.h (the request),
// provider_stream.h (reading and relaying the answer), chat_log.h and chat_log_writer.h (the row).
//
// Thread safety: ChatHandler runs on any number of request threads at once; the services it is
// handed lock themselves or are read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/routes.h"
#include "http/context.h"

namespace tw::chat {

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

// POST /api/v1/chat/qa (public). In this order: a request carrying the hop header (it came from
// a provider client of this program: the provider address leads back here) is answered with a
// plain 508; the body is bound (1001 envelope on failure); a question longer than
// max_question_chars gets one 12601 event; a question not admitted gets one 12600 event. None
// of these calls the provider, retrieves or writes a row. An admitted question holds its place
// in flight until its provider call and its chat log row are done.
//
// The answer of an admitted question, as events of one stream, step by step:
//   1. the provider settings in force are copied (a save meanwhile does not change this answer);
//   2. no API key: one 12300 event, and the answer ends;
//   3. the knowledge check: an empty knowledge base (11301) or a failed check (90902) is told
//      with one event, and the answer goes on;
//   4. the context: retrieved for the question unless the knowledge base is empty; empty when
//      retrieval fails (the retriever reports its failure);
//   5. the provider call: an address that does not parse or a provider that cannot be reached
//      gives one 90915 event; an answer other than 200 one event of its status (DsErrResStatus)
//      and the answer ends, without a row;
//   6. the relay: each piece of the provider's answer becomes one event as it arrives;
//   7. the chat log row (question, address, start, end, whole seconds) is written.
void ChatHandler(const Services& svc, http::Context& c);

}  // namespace tw::chat
