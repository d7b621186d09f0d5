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

#include "chat/provider_request.h"
#include "chat/routes.h"
#include "http/context.h"

namespace tw::chat {

struct QuestionParams {
  std::string Question;
  std::vector<DsChatMessage> History;  // used only when the setting historyturns is above 0
  bool Sources = false;                // true: the sources event before the answer
  static constexpr std::string_view kRecordName = "QuestionParams";
  template <class V>
  static void Fields(V& v) {
    v("question", &QuestionParams::Question);
    v("history", &QuestionParams::History);
    v("sources", &QuestionParams::Sources);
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
//   1. the provider settings and the retrieval settings in force are copied (a save meanwhile
//      does not change this answer);
//   2. no API key: one 12300 event, and the answer ends;
//   3. the knowledge check: an empty knowledge base (11301) or a failed check (90902) is told
//      with one event, and the answer goes on;
//   4. retrieval, unless the knowledge base is empty: the hits and the context for the question
//      (with the previous user turn when it is a short follow-up, history.h) in the settings'
//      mode; when it fails the context is empty and there are no hits (the retriever reports it);
//   5. not found: when minrelevance is above 0 and no hit cleared it (always so for an empty
//      knowledge base or a failed retrieval), the sources event with no sources (when asked
//      for), the settings' noanswer text as one answer piece and the chat log row; no provider
//      call;
//   6. the provider call, with the history turns before the question when historyturns is above
//      0: an address that does not parse or a provider that cannot be reached gives one 90915
//      event; an answer other than 200 one event of its status (DsErrResStatus) and the answer
//      ends, without a row;
//   7. when the question asked for sources: the sources event, one source per hit, best first
//      (each is remembered in the source ledger);
//   8. the relay: each piece of the provider's answer becomes one event as it arrives;
//   9. the chat log row (question, address, start, end, whole seconds) is written.
// With the settings at their defaults and no "sources" flag, the events, the provider request
// and the row are those of the answer path before these settings existed.
void ChatHandler(const Services& svc, http::Context& c);

}  // namespace tw::chat
