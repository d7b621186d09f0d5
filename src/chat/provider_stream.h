// Reading the provider's answer stream: the line reader and the relay that turns each piece of
// the answer into an event for the asker.
//
// The provider answers with server-sent events: "data: {json}" lines, blank lines between them,
// and "data: [DONE]" at the end. Each data line whose choices[0].delta.content is a string is
// relayed as one answer event (ok true, status 0); every other line is passed over. A data line
// that is not a JSON object is logged ("ChatHandler json.Unmarshal failed:") and passed over.
//
// Thread safety: a LineReader or StreamRelay belongs to one answer and is used on its thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"

namespace tw::chat {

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

// Relays one answer stream to send. Feed each piece of the body as it arrives, then Finish once.
// A line longer than the line reader's bound ends the relay: the rest of the body is not read.
class StreamRelay {
 public:
  using Send = std::function<void(const std::string& event)>;
  explicit StreamRelay(Send send) : send_(std::move(send)) {}

  // Relays the complete lines of piece; false once the rest of the body is not wanted.
  bool Feed(std::string_view piece);
  // The body has ended, cleanly or with read_error (a transport failure while it was read): relays
  // a last line that ended without a line feed. A read failure that cut such a line (one that was
  // neither blank, "data: [DONE]" nor a bad JSON line) is logged as "ChatHandler scanner.Scan
  // failed:".
  void Finish(const Status& read_error);

 private:
  Send send_;
  LineReader reader_;
};

}  // namespace tw::chat
