// The events of a streamed answer, as the browser reads them: "data:" + one compact JSON object
// {"content","ok","resStatus"} + a blank line.
//
// Thread safety: the functions are pure; an EventSender belongs to one answer on its thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result_codes.h"
#include "http/context.h"

namespace tw::chat {

// "data:" + the event as compact JSON + "\n\n".
std::string EncodeEvent(std::string_view content, bool ok, ResStatus status);
// The status event: the status's message, ok false.
std::string StatusEvent(ResStatus status);

// Sends events to the asker until the asker has gone; later events are dropped, so the answer is
// still read to its end and its chat log row written. One per streamed answer, on its thread.
class EventSender {
 public:
  explicit EventSender(http::StreamWriter& writer) : writer_(writer) {}
  void operator()(const std::string& event) {
    if (!gone_ && !writer_.Write(event)) gone_ = true;
  }

 private:
  http::StreamWriter& writer_;
  bool gone_ = false;
};

}  // namespace tw::chat
