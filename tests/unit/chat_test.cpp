// The pure parts of question answering: the line reader's bounds, the sealed API key, the masked
// key and the event and request texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_stream.h"
#include "chat/key_sealer.h"

namespace tw::chat {
namespace {

std::vector<std::string> Lines(LineReader& r, const std::vector<std::string>& pieces, bool* ok) {
  std::vector<std::string> out;
  *ok = true;
  for (const std::string& p : pieces) {
    *ok = r.Feed(p, [&](std::string_view line) {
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
  for (const Case& tc : {Case{65535, 0, true}, Case{65535, 40000, true}, Case{65536, 0, false},
                         Case{65536, 30000, false}, Case{70000, 1, false}}) {
    SCOPED_TRACE(tc.len);
    std::string line(tc.len, 'x');
    LineReader r;
    bool ok = false;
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
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos);
  std::string again;
  ASSERT_TRUE(sealer.Seal("sk-secret-value", &again).ok());
  EXPECT_NE(sealed, again);  // fresh nonce each time
  ASSERT_TRUE(sealer.Open(sealed, &plain).ok());
  EXPECT_EQ(plain, "sk-secret-value");

  EXPECT_FALSE(KeySealer("signing-key-two").Open(sealed, &plain).ok());
  EXPECT_EQ(plain, "");
  std::string damaged = sealed;
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sealer.Open(damaged, &plain).ok());
  EXPECT_FALSE(sealer.Open("enc:v1:AAAA", &plain).ok());

  // Values stored before sealing, and the empty key, are read as they are.
  ASSERT_TRUE(sealer.Open("sk-plain", &plain).ok());
  EXPECT_EQ(plain, "sk-plain");
  ASSERT_TRUE(sealer.Seal("", &sealed).ok());
  EXPECT_EQ(sealed, "");
}

TEST(MaskKey, ShowsAtMostTheLastFourCharacters) {
  EXPECT_EQ(MaskKey(""), "");
  EXPECT_EQ(MaskKey("abc"), "********");
  EXPECT_EQ(MaskKey("sk-12345678"), "********");
  EXPECT_EQ(MaskKey("sk-0123456789abcdef"), "********cdef");
}

TEST(Events, CompactJsonWithMarkupEscaped) {
  EXPECT_EQ(EncodeEvent("<a>&\"\n", true, StatusOK),
            "data:{\"content\":\"\\u003ca\\u003e\\u0026\\\"\\n\",\"ok\":true,\"resStatus\":0}\n\n");
  EXPECT_EQ(StatusEvent(StatusAPIErr401),
            "data:{\"content\":\"deepseek认证失败\",\"ok\":false,\"resStatus\":12401}\n\n");
  EXPECT_EQ(StatusEvent(static_cast<ResStatus>(12345)),
            "data:{\"content\":\"不明原因错误\",\"ok\":false,\"resStatus\":12345}\n\n");
}

TEST(Events, ProviderBodyFloatsInShortestForm) {
  DsStatus s;
  s.Prompt = "P:";
  s.MaxTokens = 8192;
  s.Temperature = 0.7f;
  s.TopP = 0.8f;
  EXPECT_EQ(BuildChatBody("deepseek-chat", "q", s, "ctx"),
            "{\"model\":\"deepseek-chat\",\"messages\":[{\"role\":\"user\",\"content\":\"q\"},"
            "{\"role\":\"system\",\"content\":\"P:ctx\"}],\"stream\":true,\"max_tokens\":8192,"
            "\"temperature\":0.7,\"top_p\":0.8,\"top_k\":0,\"frequency_penalty\":0}");
}

}  // namespace
}  // namespace tw::chat
