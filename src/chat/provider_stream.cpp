/*
 * Cuts the provider's answer into lines, however the network split it, and sends one event for
 * each line that carries text. StreamRelay::Feed passes the bytes to LineReader, which calls back
 * into RelayLine for each complete line and holds the unfinished rest in pending_. Finish must
 * come after the last Feed, because only it relays a rest that never got its line feed.
 */
#include "chat/provider_stream.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/events.h"
#include "core/log.h"

namespace tw::chat {
namespace {

// Only Finish looks at the kind, to decide whether a read error is still worth logging. kOther
// covers relayed lines as well as ignored ones.
enum class LineKind { kSkipped, kBadJson, kOther };

// One line of the provider's stream: sends the event of a data line that carries a piece.
LineKind RelayLine(std::string_view line, const StreamRelay::Send& send) {
  if (line.empty() || line == "data: [DONE]") return LineKind::kSkipped;
  if (line.size() <= 6 || !line.starts_with("data: ")) return LineKind::kOther;
  nlohmann::json j;
  try {
    // Position 5 keeps the space after the colon, which the JSON parser skips as whitespace.
    j = nlohmann::json::parse(line.substr(5));
    // Throwing sends a valid non-object, such as a bare number, down the same logging path as
    // broken JSON.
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

bool LineReader::Feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line) {
  if (overflowed_ || stopped_) return false;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // The line feed is still to come and needs a byte too, hence >=: 65,535 bytes may wait here,
      // 65,536 overflow.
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
      // line is a view into pending_, so pending_ may be cleared only after on_line has returned.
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

bool StreamRelay::Feed(std::string_view piece) {
  // The callback always asks for more, so a false result here means the reader overflowed.
  return reader_.Feed(piece, [this](std::string_view line) {
    RelayLine(line, send_);
    return true;
  });
}

void StreamRelay::Finish(const Status& read_error) {
  // The last line may end without a line feed, at the end of the body or at a read failure.
  if (reader_.overflowed() || reader_.pending().empty()) return;
  std::string last = reader_.pending();
  if (last.back() == '\r') last.pop_back();
  const LineKind kind = RelayLine(last, send_);
  if (!read_error.ok() && kind == LineKind::kOther) {
    log::Error("ChatHandler scanner.Scan failed:", {log::Err(read_error.message())});
  }
}

}  // namespace tw::chat
