/*
 * Picks the earlier conversation that accompanies a question, walking the history from its newest
 * message back. HistoryTurns collects turns until the count or the total is used up, then restores
 * their order; FollowUpOf measures the trimmed question and looks for the latest user text. Both
 * filter through Counts and cut through Head, so limits are in code points, not bytes.
 */
#include "chat/history.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"

namespace tw::chat {
namespace {

bool Counts(const DsChatMessage& m) {
  return (m.Role == "user" || m.Role == "assistant") && !m.Content.empty();
}

// The first max_chars code points of text (whole sequences; a bad byte counts as one), and
// their number in *chars.
std::string Head(std::string_view text, size_t max_chars, size_t* chars) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < max_chars) {
    utf8::DecodeNext(text, &i);
    ++n;
  }
  *chars = n;
  return std::string(text.substr(0, i));
}

// s without blanks (ASCII white space, the ideographic space) at either end.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kWide = "\u3000";
  auto ascii = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  for (bool cut = true; cut && !s.empty();) {
    cut = true;
    if (ascii(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with(kWide)) {
      s.remove_prefix(kWide.size());
    } else if (ascii(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with(kWide)) {
      s.remove_suffix(kWide.size());
    } else {
      cut = false;
    }
  }
  return s;
}

}  // namespace

std::vector<DsChatMessage> HistoryTurns(const std::vector<DsChatMessage>& history, int32_t turns) {
  std::vector<DsChatMessage> kept;  // newest first while collecting
  size_t total = 0;
  // A negative turns is raised to 0 first, as the cast would turn it into a huge limit.
  for (auto it = history.rbegin(); it != history.rend() && kept.size() < static_cast<size_t>(std::max(turns, 0));
       ++it) {
    if (!Counts(*it)) continue;
    size_t chars = 0;
    std::string content = Head(it->Content, kHistoryTurnChars, &chars);
    // Stops instead of skipping, so the turns kept have no gap where a long one was passed over.
    // Six turns of 1000 characters fit exactly; a seventh ends the loop.
    if (total + chars > kHistoryTotalChars) break;
    total += chars;
    kept.push_back({it->Role, std::move(content)});
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::string FollowUpOf(std::string_view question, const std::vector<DsChatMessage>& history, int32_t turns) {
  if (turns <= 0) return "";
  size_t chars = 0;
  // Counting to one past the limit is enough to tell 12 from longer, however long the question is.
  Head(Trim(question), kFollowUpChars + 1, &chars);
  if (chars > kFollowUpChars) return "";
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == "user" && Counts(*it)) return Head(it->Content, kHistoryTurnChars, &chars);
  }
  return "";
}

}  // namespace tw::chat
