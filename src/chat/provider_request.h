// The provider request of a question: POST <url>/chat/completions with the question, the prompt
// and the retrieved context (and, when history is on, the earlier turns before the question),
// asking for a streamed answer.
//
// Thread safety: pure functions of their arguments; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/ds_client.h"
#include "chat/ds_settings.h"
#include "core/status.h"

namespace tw::chat {

// One message of a conversation: of the browser's history, and of the provider request.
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

// The request body: model, the earlier turns of history as they are given (none by default),
// the question as "user", then prompt + context as "system", stream true, max_tokens,
// temperature, top_p, top_k 0, frequency_penalty 0.
std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context, std::span<const DsChatMessage> history = {});

// Fills *req with the request to settings.Url + "/chat/completions": JSON body, the key as bearer.
// An address that does not parse fails (logged "ChatHandler http.NewRequest failed:").
Status BuildChatRequest(std::string_view model, std::string_view question, const DsStatus& settings,
                        std::string_view context, std::span<const DsChatMessage> history, DsRequest* req);

}  // namespace tw::chat
