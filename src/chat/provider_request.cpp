/*
 * Turns a question, the settings, the retrieved context and earlier turns into a streamed chat
 * completion request. BuildChatRequest checks the joined address first and has BuildChatBody make
 * the JSON only once it parses.
 */
#include "chat/provider_request.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/json_writer.h"

namespace tw::chat {

std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context, std::span<const DsChatMessage> history) {
  // ordered_json keeps keys in the order they are assigned, so moving a line below changes the
  // order of the body's fields.
  nlohmann::ordered_json body;
  body["model"] = model;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const DsChatMessage& turn : history) {
    nlohmann::ordered_json m;
    m["role"] = turn.Role;
    m["content"] = turn.Content;
    messages.push_back(std::move(m));
  }
  nlohmann::ordered_json user, system;
  user["role"] = "user";
  user["content"] = question;
  system["role"] = "system";
  // Prompt and context are joined with nothing between them; a separator has to be part of one of
  // the two.
  system["content"] = settings.Prompt + std::string(context);
  messages.push_back(std::move(user));
  messages.push_back(std::move(system));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["max_tokens"] = static_cast<int16_t>(settings.MaxTokens);
  body["temperature"] = http::Float32Value(settings.Temperature);
  body["top_p"] = http::Float32Value(settings.TopP);
  body["top_k"] = 0;
  body["frequency_penalty"] = 0;
  return http::Marshal(body);
}

Status BuildChatRequest(std::string_view model, std::string_view question, const DsStatus& settings,
                        std::string_view context, std::span<const DsChatMessage> history, DsRequest* req) {
  req->url = settings.Url + "/chat/completions";
  // On this failure req->url is already overwritten while headers and body keep their earlier
  // values, so the caller must not send *req.
  if (Status st = DsClient::ParseUrl(req->url); !st.ok()) return log::Failed("ChatHandler http.NewRequest failed:", st);
  req->headers = {"Content-Type: application/json", "Authorization: Bearer " + settings.ApiKey};
  req->body = BuildChatBody(model, question, settings, context, history);
  return Status::OK();
}

}  // namespace tw::chat
