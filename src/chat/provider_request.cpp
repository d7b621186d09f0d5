#include "chat/provider_request.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/json_writer.h"

namespace tw::chat {

std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context) {
  nlohmann::ordered_json body;
  body["model"] = model;
  nlohmann::ordered_json user, system;
  user["role"] = "user";
  user["content"] = question;
  system["role"] = "system";
  system["content"] = settings.Prompt + std::string(context);
  body["messages"] = nlohmann::ordered_json::array({std::move(user), std::move(system)});
  body["stream"] = true;
  body["max_tokens"] = static_cast<int16_t>(settings.MaxTokens);
  body["temperature"] = http::Float32Value(settings.Temperature);
  body["top_p"] = http::Float32Value(settings.TopP);
  body["top_k"] = 0;
  body["frequency_penalty"] = 0;
  return http::Marshal(body);
}

Status BuildChatRequest(std::string_view model, std::string_view question, const DsStatus& settings,
                        std::string_view context, DsRequest* req) {
  req->url = settings.Url + "/chat/completions";
  if (Status st = DsClient::ParseUrl(req->url); !st.ok()) return log::Failed("ChatHandler http.NewRequest failed:", st);
  req->headers = {"Content-Type: application/json", "Authorization: Bearer " + settings.ApiKey};
  req->body = BuildChatBody(model, question, settings, context);
  return Status::OK();
}

}  // namespace tw::chat
