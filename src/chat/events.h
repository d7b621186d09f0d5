// The events of a streamed answer, as the browser reads them: "data:" + one compact JSON object
// {"content","ok","resStatus"} + a blank line. The sources event, sent only when the question
// asks for it, is an empty answer piece with one more key, "sources".
//
// Thread safety: the functions are pure; an EventSender belongs to one answer on its thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/foreground.h"
#include "core/result_codes.h"
#include "http/context.h"
#include "knowledge/retriever.h"

namespace tw::chat {

// "data:" + the event as compact JSON + "\n\n".
std::string EncodeEvent(std::string_view content, bool ok, ResStatus status);
// The status event: the status's message, ok false.
std::string StatusEvent(ResStatus status);
// {"content":"","ok":true,"resStatus":0,"sources":[{"hid","name","serialnumber","score","words"}...]}
// with one source per hit, in the order given; the score in its 32-bit shortest form.
std::string SourcesEvent(std::span<const knowledge::Hit> hits);

// Sends events to the asker until the asker has gone; later events are dropped, so the answer is
// still read to its end and its chat log row written. One per streamed answer, on its thread.
// `first`, when given, is the answer's foreground mark: it ends once the first event is out.
class EventSender {
 public:
  explicit EventSender(http::StreamWriter& writer, Foreground::Mark* first = nullptr)
      : writer_(writer), first_(first) {}
  void operator()(const std::string& event) {
    if (!gone_ && !writer_.Write(event)) gone_ = true;
    if (first_ != nullptr) {
      first_->End();
      first_ = nullptr;
    }
  }

 private:
  http::StreamWriter& writer_;
  Foreground::Mark* first_;
  bool gone_ = false;
};

}  // namespace tw::chat
