// Follow-up questions: which turns of the browser's `history` go to the provider before a
// question, and when retrieval searches the question together with the asker's previous one.
//
// A turn is one message of `history` (the browser sends a question and its answer as two). Only
// "user" and "assistant" messages with some text count; others ("system", anything else, empty
// ones) are dropped. Of those, the last N go, oldest first, each cut to kHistoryTurnChars
// characters, and only as many of the newest as fit kHistoryTotalChars together.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/provider_request.h"

namespace tw::chat {

// Characters (code points) kept of one turn; the rest is cut off. Default: 1000.
inline constexpr size_t kHistoryTurnChars = 1000;
// Characters of all turns sent before one question together. Default: 6000.
inline constexpr size_t kHistoryTotalChars = 6000;
// A question of at most this many characters (blanks at either end not counted) is a short
// follow-up: retrieval searches it together with the previous user turn. Default: 12.
inline constexpr size_t kFollowUpChars = 12;

// The turns of history that go to the provider before the question when `turns` (the setting
// historyturns) is N > 0; none when it is 0.
std::vector<DsChatMessage> HistoryTurns(const std::vector<DsChatMessage>& history, int32_t turns);

// The previous user turn (the last "user" message of history with some text, cut to
// kHistoryTurnChars) when history is on (`turns` > 0) and the question is a short follow-up;
// "" otherwise.
std::string FollowUpOf(std::string_view question, const std::vector<DsChatMessage>& history, int32_t turns);

}  // namespace tw::chat
