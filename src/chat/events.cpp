/*
 * Builds the text of the answer stream's events, joining the fixed keys by hand for plain events
 * and using a JSON tree for the nested list of sources.
 */
#include "chat/events.h"

#include <cstdint>
#include <utility>

#include "http/json_writer.h"

namespace tw::chat {

std::string EncodeEvent(std::string_view content, bool ok, ResStatus status) {
  std::string out = "data:{\"content\":";
  // Content is the one part that needs escaping; a raw line break in it would end the data line
  // early.
  http::AppendJsonString(&out, content);
  out += ok ? ",\"ok\":true,\"resStatus\":" : ",\"ok\":false,\"resStatus\":";
  out += std::to_string(static_cast<int64_t>(status));
  out += "}\n\n";
  return out;
}

std::string StatusEvent(ResStatus status) { return EncodeEvent(Msg(status), false, status); }

std::string SourcesEvent(std::span<const knowledge::Hit> hits) {
  // The ordered variant writes keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json event;
  event["content"] = "";
  event["ok"] = true;
  event["resStatus"] = 0;
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const knowledge::Hit& hit : hits) {
    nlohmann::ordered_json s;
    s["hid"] = hit.hid;
    s["name"] = hit.name;
    s["serialnumber"] = hit.serialnumber;
    s["score"] = http::Float32Value(static_cast<float>(hit.score));
    s["words"] = hit.words;
    sources.push_back(std::move(s));
  }
  event["sources"] = std::move(sources);
  return "data:" + http::Marshal(event) + "\n\n";
}

}  // namespace tw::chat
