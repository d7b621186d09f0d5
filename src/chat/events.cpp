#include "chat/events.h"

#include <cstdint>

#include "http/json_writer.h"

namespace tw::chat {

std::string EncodeEvent(std::string_view content, bool ok, ResStatus status) {
  std::string out = "data:{\"content\":";
  http::AppendJsonString(&out, content);
  out += ok ? ",\"ok\":true,\"resStatus\":" : ",\"ok\":false,\"resStatus\":";
  out += std::to_string(static_cast<int64_t>(status));
  out += "}\n\n";
  return out;
}

std::string StatusEvent(ResStatus status) { return EncodeEvent(Msg(status), false, status); }

}  // namespace tw::chat
