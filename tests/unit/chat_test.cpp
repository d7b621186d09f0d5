// Question answering: the line reader's bounds, the sealed API key, the masked key, the event
// and request texts, the admission of questions, the checks of a provider address and the
// single writer of chat log rows.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_log.h"
#include "chat/chat_log_writer.h"
#include "chat/events.h"
#include "chat/history.h"
#include "chat/key_sealer.h"
#include "chat/provider_address.h"
#include "chat/provider_request.h"
#include "chat/provider_stream.h"
#include "chat/qa_admission.h"
#include "chat/source_ledger.h"
#include "http_test_util.h"
#include "store/sqlite_db.h"
#include "store_test_util.h"

namespace tw::chat {
namespace {

// Feeds the pieces in order and stops at the first one refused; lines collected up to then are
// still returned. The callback itself keeps returning true, so a false in *ok comes from the
// reader and not from the callback. With no pieces *ok stays true.
std::vector<std::string> Lines(LineReader& r, const std::vector<std::string>& pieces, bool* ok) {
  std::vector<std::string> out;
  *ok = true;
  for (const std::string& p : pieces) {
    *ok = r.Feed(p, [&](std::string_view line) {
      // The view is copied into a string of its own, so the result does not lean on the reader's
      // storage once Feed goes on.
      out.emplace_back(line);
      return true;
    });
    if (!*ok) break;
  }
  return out;
}

TEST(LineReader, SplitsAcrossPiecesAndDropsCarriageReturns) {
  LineReader r;
  bool ok = false;
  // Each cut falls in an awkward place: inside a word, between the carriage return and its line
  // feed, and inside "cc". The second piece ends in "\r" and the third opens with "\n", so the
  // "\r" can only be dropped once the line is complete. The lone "\n" after it gives the empty
  // line, and "tail", having no line feed, stays pending and is not delivered.
  auto lines = Lines(r, {"da", "ta: a\r", "\n\nb\nc", "c\r\n", "tail"}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "b", "cc"}));
  EXPECT_EQ(r.pending(), "tail");
}

TEST(LineReader, A64KiBBufferHoldsTheLineWithItsLineFeed) {
  struct Case {
    size_t len;
    size_t split;  // where the line is cut into two pieces
    bool fits;
  };
  // The line feed counts toward the 64 KiB: 65535 bytes plus one make 65536 and fit, while 65536
  // plus one make 65537 and do not. A split at 0 feeds an empty first piece, which has to be
  // harmless; the other splits show that the bound covers the sum of the pieces and not each piece
  // alone.
  for (const Case& tc : {Case{65535, 0, true}, Case{65535, 40000, true}, Case{65536, 0, false},
                         Case{65536, 30000, false}, Case{70000, 1, false}}) {
    SCOPED_TRACE(tc.len);
    std::string line(tc.len, 'x');
    LineReader r;
    bool ok = false;
    // The second piece also carries a short line "next". It is delivered when the long line fits,
    // giving two lines, and is lost with the long line after an overflow, giving none.
    auto lines = Lines(r, {line.substr(0, tc.split), line.substr(tc.split) + "\nnext\n"}, &ok);
    EXPECT_EQ(ok, tc.fits);
    EXPECT_EQ(r.overflowed(), !tc.fits);
    EXPECT_EQ(lines.size(), tc.fits ? 2u : 0u);
    // After an overflow nothing more is read.
    EXPECT_FALSE(!tc.fits && r.Feed("more\n", [](std::string_view) { return true; }));
  }
}

TEST(KeySealer, SealsOpensAndRefusesAnotherKeyOrDamage) {
  KeySealer sealer("signing-key-one");
  std::string sealed, plain;
  ASSERT_TRUE(sealer.Seal("sk-secret-value", &sealed).ok());
  EXPECT_TRUE(KeySealer::IsSealed(sealed));
  // The sealed text must not show the start of the key in clear.
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos);
  std::string again;
  ASSERT_TRUE(sealer.Seal("sk-secret-value", &again).ok());
  EXPECT_NE(sealed, again);  // fresh nonce each time
  ASSERT_TRUE(sealer.Open(sealed, &plain).ok());
  EXPECT_EQ(plain, "sk-secret-value");

  // plain still holds the opened key from the step before, so the empty text checked next proves
  // that a failed Open clears its output and leaves no old value behind.
  EXPECT_FALSE(KeySealer("signing-key-two").Open(sealed, &plain).ok());
  EXPECT_EQ(plain, "");
  std::string damaged = sealed;
  // Swaps one character for another of the same alphabet; the choice between 'A' and 'B' makes
  // sure it really changes, as writing a fixed 'A' would leave the text intact whenever an 'A'
  // stood there already.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sealer.Open(damaged, &plain).ok());
  // Text that carries the sealed form but cannot be opened is an error. It is not handed back as
  // if it were a plain key, which is what happens to "sk-plain" below.
  EXPECT_FALSE(sealer.Open("enc:v1:AAAA", &plain).ok());

  // Values stored before sealing, and the empty key, are read as they are.
  ASSERT_TRUE(sealer.Open("sk-plain", &plain).ok());
  EXPECT_EQ(plain, "sk-plain");
  // sealed holds the earlier sealed text here, so the check also shows that Seal overwrites its
  // output for an empty key.
  ASSERT_TRUE(sealer.Seal("", &sealed).ok());
  EXPECT_EQ(sealed, "");
}

// The row of eight stars has the same length for keys of 3, 11 and 19 characters, so it does not
// give the length away. The 11-character key shows no tail at all, since four characters would be
// a large part of it. An empty key stays empty, which keeps "no key" apart from "a hidden key".
TEST(MaskKey, ShowsAtMostTheLastFourCharacters) {
  EXPECT_EQ(MaskKey(""), "");
  EXPECT_EQ(MaskKey("abc"), "********");
  EXPECT_EQ(MaskKey("sk-12345678"), "********");
  EXPECT_EQ(MaskKey("sk-0123456789abcdef"), "********cdef");
}

TEST(Events, CompactJsonWithMarkupEscaped) {
  // The line feed inside the content has to be escaped: a raw one would end the data line early,
  // since a blank line closes an event in this stream format.
  EXPECT_EQ(EncodeEvent("<a>&\"\n", true, StatusOK),
            "data:{\"content\":\"\\u003ca\\u003e\\u0026\\\"\\n\",\"ok\":true,\"resStatus\":0}\n\n");
  // Only the code is passed in; the message is looked up from it and ok is false.
  EXPECT_EQ(StatusEvent(StatusAPIErr401),
            "data:{\"content\":\"deepseek认证失败\",\"ok\":false,\"resStatus\":12401}\n\n");
  // A code with no message of its own gets the general text, but its number still reaches the
  // client unchanged.
  EXPECT_EQ(StatusEvent(static_cast<ResStatus>(12345)),
            "data:{\"content\":\"不明原因错误\",\"ok\":false,\"resStatus\":12345}\n\n");
}

TEST(Events, ProviderBodyFloatsInShortestForm) {
  DsStatus s;
  s.Prompt = "P:";
  s.MaxTokens = 8192;
  // 0.7f widened to a double is about 0.699999988, so a writer that converts first would print
  // that long number. The body must carry 0.7, the shortest text that reads back as the same
  // float.
  s.Temperature = 0.7f;
  s.TopP = 0.8f;
  // The prompt and the context are joined without a separator into one system message, placed
  // after the question. Fields left unset, top_k and frequency_penalty, are still written, as 0.
  EXPECT_EQ(BuildChatBody("deepseek-chat", "q", s, "ctx"),
            "{\"model\":\"deepseek-chat\",\"messages\":[{\"role\":\"user\",\"content\":\"q\"},"
            "{\"role\":\"system\",\"content\":\"P:ctx\"}],\"stream\":true,\"max_tokens\":8192,"
            "\"temperature\":0.7,\"top_p\":0.8,\"top_k\":0,\"frequency_penalty\":0}");
}

TEST(Events, ProviderBodyCarriesHistoryBeforeTheQuestion) {
  DsStatus s;
  s.Prompt = "P:";
  s.MaxTokens = 8192;
  s.Temperature = 0.7f;
  s.TopP = 0.8f;
  // The markup in the assistant's turn shows that history text goes through the same escaping as
  // the rest. The turns keep their order and stand before the question, and the system message
  // stays last.
  const std::vector<DsChatMessage> turns = {{"user", "a"}, {"assistant", "<b>"}};
  EXPECT_EQ(BuildChatBody("m", "q", s, "ctx", turns),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\"},"
            "{\"role\":\"assistant\",\"content\":\"\\u003cb\\u003e\"},{\"role\":\"user\",\"content\":\"q\"},"
            "{\"role\":\"system\",\"content\":\"P:ctx\"}],\"stream\":true,\"max_tokens\":8192,"
            "\"temperature\":0.7,\"top_p\":0.8,\"top_k\":0,\"frequency_penalty\":0}");
}

// ---- follow-ups ------------------------------------------------------------------------------

TEST(History, TurnsAreTheLastUserAndAssistantMessagesCutAndBounded) {
  const std::string long_turn = std::string(kHistoryTurnChars - 1, 'a') + "年假多";  // one past the cap
  // Exactly kHistoryTurnChars characters but two bytes more, because the last one takes three
  // bytes in UTF-8. A cut that counted bytes would split that character.
  const std::string cut_turn = std::string(kHistoryTurnChars - 1, 'a') + "年";
  const std::string big(kHistoryTurnChars, 'b');
  struct Case {
    const char* name;
    std::vector<DsChatMessage> history;
    int32_t turns;
    std::vector<DsChatMessage> want;
  };
  // Seven messages, of which four can be used: q1, a1, q2 and a2. The system and tool messages and
  // the empty user turn must not use up the number of turns asked for.
  const std::vector<DsChatMessage> mixed = {{"user", "q1"}, {"assistant", "a1"}, {"system", "s"}, {"tool", "t"},
                                            {"user", ""},   {"user", "q2"},      {"assistant", "a2"}};
  // With N = 3 the result is a1, q2, a2, so it may well open with an assistant turn. The last case
  // offers eight turns of full length and expects the total cap divided by the turn cap; it holds
  // only while that quotient is at most eight, so mind it when either constant changes.
  const Case cases[] = {
      {"off", mixed, 0, {}},
      {"the last N, oldest first, other roles and empty ones dropped", mixed, 3,
       {{"assistant", "a1"}, {"user", "q2"}, {"assistant", "a2"}}},
      {"fewer than N: all", mixed, 20, {{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a2"}}},
      {"a long turn is cut at a character, not a byte", {{"user", long_turn}}, 1, {{"user", cut_turn}}},
      {"the newest that fit the total, the older ones left out",
       std::vector<DsChatMessage>(8, {"user", big}), 20,
       std::vector<DsChatMessage>(kHistoryTotalChars / kHistoryTurnChars, {"user", big})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<DsChatMessage> got = HistoryTurns(tc.history, tc.turns);
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(got.size(), tc.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Role, tc.want[i].Role);
      EXPECT_EQ(got[i].Content, tc.want[i].Content);
    }
  }
}

TEST(History, AShortQuestionIsSearchedWithThePreviousUserTurn) {
  // Going back from the end, the system message, the empty user turn and the assistant's answer
  // are all passed over before the first user turn is reached.
  const std::vector<DsChatMessage> history = {
      {"user", "年假有几天?"}, {"assistant", "五天。"}, {"user", ""}, {"system", "s"}};
  struct Case {
    const char* name;
    std::string question;
    int32_t turns;
    std::string want;
  };
  // The limit is twelve characters, not bytes: the twelve in the second case take 36 bytes in
  // UTF-8. Its leading spaces and the trailing U+3000, the wide space of Chinese text, are trimmed
  // before counting. An empty result means that the question is searched alone.
  const Case cases[] = {
      {"short follow-up", "那病假呢？", 2, "年假有几天?"},
      {"twelve characters, blanks around not counted", "  一二三四五六七八九十一二\u3000", 2, "年假有几天?"},
      {"thirteen characters: alone", "一二三四五六七八九十一二三", 2, ""},
      {"history off", "那病假呢？", 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(FollowUpOf(tc.question, history, tc.turns), tc.want);
  }
  EXPECT_EQ(FollowUpOf("呢?", {{"assistant", "a"}}, 2), "");  // no user turn to go with
}

TEST(SourceLedger, RemembersTheLastSourcesGiven) {
  // Room for three entries, oldest out first, where a repeat takes an entry of its own. After
  // three notes it holds (1,0), (1,1), (1,0); noting (2,5) leaves (1,1), (1,0), (2,5); then (3,0)
  // leaves (1,0), (2,5), (3,0), and (3,1) leaves (2,5), (3,0), (3,1).
  SourceLedger ledger(3);
  ledger.Note(1, 0);
  ledger.Note(1, 1);
  ledger.Note(1, 0);  // given again: stays while one of its entries does
  ledger.Note(2, 5);  // (1,0)'s first entry goes
  EXPECT_TRUE(ledger.Knows(1, 0));
  EXPECT_TRUE(ledger.Knows(1, 1));
  EXPECT_TRUE(ledger.Knows(2, 5));
  EXPECT_FALSE(ledger.Knows(5, 2));  // neither the document and section swapped
  ledger.Note(3, 0);                 // (1,1) goes
  ledger.Note(3, 1);                 // (1,0)'s second entry goes
  EXPECT_FALSE(ledger.Knows(1, 1));
  EXPECT_FALSE(ledger.Knows(1, 0));
  EXPECT_TRUE(ledger.Knows(3, 1));
}

// ---- admission -------------------------------------------------------------------------------

using Verdict = QaAdmission::Verdict;
using SteadyTime = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct FakeClock {
  SteadyTime now{std::chrono::hours(1)};
  // The function returned reads now through this, so later calls of Advance are seen by the
  // admission. The clock therefore has to outlive the admission and stay where it is; the tests
  // declare it first, so it is destroyed last.
  QaAdmission::Clock fn() {
    return [this] { return now; };
  }
  void Advance(double seconds) {
    // The cast is needed because fractional seconds, such as 1.5, do not convert to the clock's
    // whole ticks by themselves.
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

TEST(QaAdmission, RatePerAddressRefillsAndSparesLoopback) {
  struct Ask {
    double after_s;  // clock moves this far before the question
    const char* ip;
    Verdict want;
  };
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Ask> asks;
  };
  const Verdict ok = Verdict::kAdmitted, rate = Verdict::kRate;
  // In the first case a rate of 3 means a full bucket of 3 and one token every 20 seconds. After
  // the burst, 19 seconds bring 0.95 of a token, so the question is refused; 1.5 seconds more make
  // 1.025, which admits one and leaves too little for the next. A further 60 seconds fill the
  // bucket to 3 and no higher, so three pass and the fourth is refused. In the IPv6 case the first
  // three addresses share their first 64 bits, and the last differs in the fourth group.
  const std::vector<Case> cases = {
      {"burst of the rate, then one per 60/rate seconds", 3,
       {{0, "10.0.0.1", ok}, {0, "10.0.0.1", ok}, {0, "10.0.0.1", ok}, {0, "10.0.0.1", rate},
        {19, "10.0.0.1", rate}, {1.5, "10.0.0.1", ok}, {0, "10.0.0.1", rate}, {60, "10.0.0.1", ok},
        {0, "10.0.0.1", ok}, {0, "10.0.0.1", ok}, {0, "10.0.0.1", rate}}},
      {"addresses are counted apart; a mapped IPv4 is the same address", 1,
       {{0, "10.0.0.1", ok}, {0, "10.0.0.2", ok}, {0, "10.0.0.1", rate}, {0, "::ffff:10.0.0.2", rate}}},
      {"one IPv6 /64 is one client", 2,
       {{0, "2001:db8::1", ok}, {0, "2001:db8::ffff:2", ok}, {0, "2001:db8::3", rate},
        {0, "2001:db8:0:1::1", ok}}},
      {"loopback is never rate-limited", 1,
       {{0, "127.0.0.1", ok}, {0, "127.0.0.1", ok}, {0, "127.9.9.9", ok}, {0, "::1", ok},
        {0, "::ffff:127.0.0.1", ok}, {0, "::ffff:127.0.0.1", ok}}},
      {"text that is no address is still counted", 1, {{0, "unknown", ok}, {0, "unknown", rate}}},
      {"rate 0 is no limit", 0, {{0, "10.0.0.1", ok}, {0, "10.0.0.1", ok}, {0, "10.0.0.1", ok}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    // A cap of 0 means no cap, so each refusal in this table comes from the rate.
    QaAdmission adm({/*max_in_flight=*/0, tc.rate}, clock.fn());
    for (size_t i = 0; i < tc.asks.size(); ++i) {
      SCOPED_TRACE(i);
      clock.Advance(tc.asks[i].after_s);
      // The ticket ends with each turn of the loop and gives its place back, which is why nothing
      // is in flight after it.
      QaAdmission::Ticket t = adm.Admit(tc.asks[i].ip);
      EXPECT_EQ(t.verdict(), tc.asks[i].want);
    }
    EXPECT_EQ(adm.in_flight(), 0);
  }
}

TEST(QaAdmission, CapHoldsPlacesUntilEveryTicketIsGivenBack) {
  QaAdmission adm({/*max_in_flight=*/2, /*rate_per_minute=*/0});
  {
    QaAdmission::Ticket a = adm.Admit("10.0.0.1");
    QaAdmission::Ticket b = adm.Admit("127.0.0.1");  // loopback counts toward the cap
    EXPECT_TRUE(a.admitted() && b.admitted());
    QaAdmission::Ticket c = adm.Admit("10.0.0.2");
    EXPECT_EQ(c.verdict(), Verdict::kBusy);
    EXPECT_EQ(adm.in_flight(), 2);
    // Assigning over the refused ticket runs the same give-back path as for a held one, and the
    // count must not drop below the two places that a and b hold.
    c = QaAdmission::Ticket();  // a refused ticket holds nothing
    EXPECT_EQ(adm.in_flight(), 2);

    a.Release();
    a.Release();  // a second release gives nothing back twice
    EXPECT_EQ(adm.in_flight(), 1);
    // The emptied ticket b is still destroyed at the end of the block; it must not give back the
    // place that now belongs to the new ticket.
    QaAdmission::Ticket moved = std::move(b);  // the place moves with the ticket
    EXPECT_EQ(adm.in_flight(), 1);
    // Admit runs before the assignment, so both places are held for a moment, which the cap of 2
    // allows. The old place is then given back and the count falls from 2 to 1.
    moved = adm.Admit("10.0.0.3");  // assigning over a held ticket gives its place back
    EXPECT_EQ(adm.in_flight(), 1);
    EXPECT_TRUE(adm.Admit("10.0.0.4").admitted());  // a temporary: admitted and given back at once
    EXPECT_EQ(adm.in_flight(), 1);
  }  // destructors give back the rest
  EXPECT_EQ(adm.in_flight(), 0);
  // An exception on the question's path gives the place back as well.
  try {
    QaAdmission::Ticket t = adm.Admit("10.0.0.1");
    // Unwinding destroys the ticket before the handler runs, so no path has to call Release by
    // hand.
    throw std::runtime_error("handler fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(adm.in_flight(), 0);
}

TEST(QaAdmission, BusyTakesNoTokenAndRateTakesNoPlace) {
  FakeClock clock;
  // One place and one token per address, with a clock that stands still: no refill can hide a
  // token spent by mistake.
  QaAdmission adm({/*max_in_flight=*/1, /*rate_per_minute=*/1}, clock.fn());
  QaAdmission::Ticket held = adm.Admit("10.0.0.1");
  ASSERT_TRUE(held.admitted());
  EXPECT_EQ(adm.Admit("10.0.0.2").verdict(), Verdict::kBusy);
  held.Release();
  EXPECT_TRUE(adm.Admit("10.0.0.2").admitted());  // its token was not spent by the busy refusal
  // The ticket of the line before was a temporary and has given its place back, so the cap is free
  // and only the spent token can refuse. The count of 0 after it shows that this refusal took no
  // place.
  EXPECT_EQ(adm.Admit("10.0.0.2").verdict(), Verdict::kRate);
  EXPECT_EQ(adm.in_flight(), 0);
}

TEST(QaAdmission, ManyAddressesKeepABoundedTable) {
  FakeClock clock;
  QaAdmission adm({0, /*rate_per_minute=*/1}, clock.fn());
  // 500 clients more than the table holds, so the last 500 insertions each have to push out an
  // older entry.
  const size_t n = QaAdmission::kMaxTrackedClients + 500;
  for (size_t i = 0; i < n; ++i) {
    in_addr a{htonl(static_cast<uint32_t>(0x0a000000 + i))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    // A full table must not turn a new client away; it makes room instead.
    EXPECT_TRUE(adm.Admit(text).admitted());
  }
  EXPECT_EQ(adm.tracked_clients(), QaAdmission::kMaxTrackedClients);
  // The most recent clients are still held to their rate.
  in_addr last{htonl(static_cast<uint32_t>(0x0a000000 + n - 1))};
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &last, text, sizeof(text));
  // The clock has not moved, so this client's one token is still spent. Had its entry been
  // dropped, it would count as new and be admitted.
  EXPECT_EQ(adm.Admit(text).verdict(), Verdict::kRate);
}

TEST(QaAdmission, RefusalsAreLoggedAtMostOncePerSecondWithTheCountLeftOut) {
  http::testing::LogCapture logs;
  FakeClock clock;
  QaAdmission adm({/*max_in_flight=*/0, /*rate_per_minute=*/1}, clock.fn());
  EXPECT_TRUE(adm.Admit("10.0.0.1").admitted());
  // The first of the five refusals is logged with nothing left out before it; the other four are
  // only counted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(adm.Admit("10.0.0.1").admitted());
  adm.Refuse("10.0.0.9", "question too long");  // within the same second: counted, not logged
  clock.Advance(1.0);
  // Exactly one second after the logged refusal is enough to log again. The count is 5: four
  // refusals by rate and one for length. The limit is therefore shared by all addresses and
  // reasons and not kept for each.
  adm.Refuse("10.0.0.9", "question too long");
  const auto lines = logs.WithMessage("ChatHandler question refused");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["L"], "INFO");
  EXPECT_EQ(lines[0]["address"], "10.0.0.1");
  EXPECT_EQ(lines[0]["suppressed"], 0);
  EXPECT_EQ(lines[1]["address"], "10.0.0.9");
  EXPECT_EQ(lines[1]["reason"], "question too long");
  EXPECT_EQ(lines[1]["suppressed"], 5);
}

TEST(QaAdmission, QuestionLengthCountsCodePoints) {
  EXPECT_EQ(CountChars(""), 0u);
  EXPECT_EQ(CountChars("abc"), 3u);
  EXPECT_EQ(CountChars("问答繁忙"), 4u);
  // The emoji takes four bytes in UTF-8 and counts as one, so five bytes give 2.
  EXPECT_EQ(CountChars("😀a"), 2u);
  EXPECT_EQ(CountChars("\xff\xfe"), 2u);  // bytes that start no character count one each
}

// ---- provider address -------------------------------------------------------------------------

std::string V4(const char* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

TEST(ProviderAddress, PointsAtSelfByHostAndPort) {
  struct Case {
    const char* url;
    int port;
    bool self;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", 8080, true},
      {"http://127.0.0.1:8080/v1", 8080, true},
      {"http://127.0.0.1:8081", 8080, false},
      {"http://localhost:8080", 8080, true},
      {"http://LocalHost.:8080", 8080, true},
      {"http://api.localhost:8080", 8080, true},
      {"http://[::1]:8080", 8080, true},
      {"http://[::ffff:127.0.0.1]:8080", 8080, true},
      {"http://0.0.0.0:8080", 8080, true},
      {"http://127.1:8080", 8080, true},
      {"http://2130706433:8080", 8080, true},
      {"http://10.1.2.3:8080", 8080, true},   // one of the machine's own addresses
      {"http://10.1.2.4:8080", 8080, false},  // another machine
      {"http://127.0.0.1", 80, true},         // the scheme's port
      {"https://127.0.0.1", 80, false},
      {"https://localhost/v1", 443, true},
      {"https://api.deepseek.com", 8080, false},
      {"127.0.0.1:notaport", 8080, false},  // does not parse: not this server
      {"http://127.0.0.1:8080", 0, false},  // check off
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    // The second, empty entry stands for an address with no bytes; it must match no host, or the
    // cases expecting false would fail.
    SelfAddress self{tc.port, [] { return std::vector<std::string>{V4("10.1.2.3"), ""}; }};
    EXPECT_EQ(PointsAtSelf(tc.url, self), tc.self);
  }
}

TEST(ProviderAddress, SaveRefusesTheMaskedKeyWithANewUrlAndAnAddressOfThisServer) {
  DsStatus current;
  current.Url = "https://api.deepseek.com";
  current.ApiKey = "sk-0123456789abcdef";
  // The machine lists no addresses of its own here, so loopback and localhost have to be
  // recognised without the list.
  const SelfAddress self{8080, [] { return std::vector<std::string>{}; }};
  struct Case {
    const char* name;
    std::string url;
    std::string apikey;
    std::string stored_key;
    nlohmann::ordered_json want;
  };
  const std::string masked = MaskKey(current.ApiKey);
  // The result maps a field name to its message, and an empty object means the save may go on. It
  // is spelled object() because a default JSON value would print as null. With no key stored the
  // mask is the empty text as well, so an empty key equals the mask there and must still pass.
  const std::vector<Case> cases = {
      {"masked key, same url", current.Url, masked, current.ApiKey, nlohmann::ordered_json::object()},
      {"new key, new url", "https://other.example", "sk-new-key-000000", current.ApiKey,
       nlohmann::ordered_json::object()},
      {"masked key, new url", "https://other.example", masked, current.ApiKey,
       {{"apikey", "修改服务地址时请重新输入API Key"}}},
      {"no key stored, empty key, new url", "https://other.example", "", "", nlohmann::ordered_json::object()},
      {"empty key clears the key with a new url", "https://other.example", "", current.ApiKey,
       nlohmann::ordered_json::object()},
      {"this server", "http://127.0.0.1:8080", "sk-new-key-000000", current.ApiKey,
       {{"url", "服务地址不能指向本服务器"}}},
      {"this server with the masked key", "http://localhost:8080/v1", masked, current.ApiKey,
       {{"url", "服务地址不能指向本服务器"}, {"apikey", "修改服务地址时请重新输入API Key"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DsStatus cur = current;
    cur.ApiKey = tc.stored_key;
    DsStatus rec = cur;
    rec.Url = tc.url;
    rec.ApiKey = tc.apikey;
    // The printed texts are compared, so the order of the fields counts too: url comes before
    // apikey.
    EXPECT_EQ(CheckDsSave(rec, cur, self).dump(), tc.want.dump());
  }
}

// ---- chat log writer --------------------------------------------------------------------------

class ChatLogWriterTest : public ::testing::Test {
 protected:
  ChatLogWriterTest() {
    store::PoolOptions o;
    o.path = dir_.File("t.db");
    o.busy_timeout_ms = 50;  // a busy database shows up quickly, so the writer's retries are tried
    pool_ = std::make_unique<store::Pool>(o);
    store::Conn conn;
    // EXPECT and not ASSERT, because ASSERT returns from the function and does not compile in a
    // constructor.
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    EXPECT_TRUE(conn.ExecScript(kTable).ok());
  }
  int64_t Rows() {
    store::Conn conn;
    // Starts at -1 so that a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    EXPECT_TRUE(conn.QueryInt("select count(*) from chatlog", &n).ok());
    return n;
  }
  static ChatLog Row(int i) {
    return ChatLog{"question " + std::to_string(i), "10.0.0.1", "20250101000000", "20250101000001", 1};
  }
  // Every column but the id has a default, so an insert may name just the columns it fills.
  static constexpr const char* kTable =
      "create table chatlog(id integer primary key autoincrement, operationdate text default current_timestamp,"
      "question text default '', anwser text default '', fromip text default '', starttime text default '',"
      "endtime text default '', duration integer default 0, dr smallint default 0,"
      "ts text default current_timestamp)";
  store::testing::TempDir dir_;
  // Declared after the folder so that it is destroyed first: the pool goes before the folder
  // holding its database file.
  std::unique_ptr<store::Pool> pool_;
};

TEST_F(ChatLogWriterTest, RowsWaitOutALongWriteLockAndShareTransactions) {
  ChatLogWriter writer(*pool_);
  // Another connection holds the write lock far longer than the busy timeout, as a document
  // add does while it embeds.
  store::Conn holder;
  ASSERT_TRUE(pool_->Acquire(&holder).ok());
  store::Transaction lock;
  // An immediate transaction takes SQLite's write lock at once. A plain one would wait for the
  // first write, and this connection writes nothing.
  ASSERT_TRUE(store::Transaction::Begin(holder, &lock, /*immediate=*/true).ok());

  constexpr int kThreads = 64;
  // Filled with an error beforehand, so a thread that stored no result shows up as a failure. Each
  // thread writes only its own element, so no lock is needed.
  std::vector<ResStatus> got(kThreads, StatusInternalError);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      got[i] = writer.Add(Row(i)).status();
      ++finished;
    });
  }
  // Twelve times the busy timeout of 50 ms, so a writer that gave up at the first timeout would
  // have reported an error by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(finished.load(), 0);  // each Add waits for its own row's commit
  ASSERT_TRUE(lock.Commit().ok());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got, std::vector<ResStatus>(kThreads, StatusOK));
  EXPECT_EQ(Rows(), kThreads);
  // Fewer transactions than rows means that at least one transaction carried several: the rows
  // that queued up behind the lock were committed together.
  EXPECT_LT(writer.batches(), uint64_t{kThreads});
}

TEST_F(ChatLogWriterTest, AFailedInsertIsLoggedAndReportedAndTheWriterGoesOn) {
  http::testing::LogCapture logs;
  ChatLogWriter writer(*pool_);
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    // Takes the table away, so the insert fails with an error that waiting cannot cure, unlike a
    // held lock.
    ASSERT_TRUE(conn.ExecScript("alter table chatlog rename to chatlog_away").ok());
  }
  const Status error = writer.Add(Row(1));
  EXPECT_EQ(error.status(), StatusInternalError);
  EXPECT_NE(error.message().find("no such table"), std::string::npos) << error.message();
  const auto lines = logs.WithMessage("ChatLog.Add db.Exec failed:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["L"], "ERROR");
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.ExecScript("alter table chatlog_away rename to chatlog").ok());
  }
  EXPECT_TRUE(writer.Add(Row(2)).ok());
  // Only the second row is there: the failed one was reported to its caller and was not kept for a
  // later try.
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace tw::chat
