// The provider request of a question: POST <url>/chat/completions with the question, the prompt
// and the retrieved context, asking for a streamed answer.
//
// Thread safety: pure functions of their arguments; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "chat/ds_client.h"
#include "chat/ds_settings.h"
#include "core/status.h"

namespace tw::chat {

// The request body: model, the question as "user" then prompt + context as "system", stream
// true, max_tokens, temperature, top_p, top_k 0, frequency_penalty 0.
std::string BuildChatBody(std::string_view model, std::string_view question, const DsStatus& settings,
                          std::string_view context);

// Fills *req with the request to settings.Url + "/chat/completions": JSON body, the key as bearer.
// An address that does not parse fails (logged "ChatHandler http.NewRequest failed:").
Status BuildChatRequest(std::string_view model, std::string_view question, const DsStatus& settings,
                        std::string_view context, DsRequest* req);

}  // namespace tw::chat
