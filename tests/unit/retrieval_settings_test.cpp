// The retrieval settings: the field checks of a save, the table created with its defaults, the
// optimistic lock, and a row changed behind the server's back.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_util.h"
#include "knowledge/retrieval_settings.h"
#include "store/sqlite_db.h"
#include "store_test_util.h"

namespace tw::knowledge {
namespace {

// Each case starts from default settings, lets its function change them and compares the whole
// answer of the check. The answer maps a field to its message, so an empty object means the save
// is accepted, and four bad fields are all reported at once.
TEST(RetrievalSettings, ChecksEveryFieldOfASave) {
  struct Case {
    const char* name;
    void (*change)(RetrievalSettings*);
    nlohmann::ordered_json want;
  };
  const Case cases[] = {
      {"defaults", [](RetrievalSettings*) {}, nlohmann::ordered_json::object()},
      {"every bound reached",
       [](RetrievalSettings* r) {
         r->Mode = "hybrid";
         r->MinRelevance = 1;
         // The last character takes three bytes in UTF-8, so this text has exactly
         // kMaxNoAnswerChars characters but two bytes more. It passes only if the limit counts
         // characters, not bytes.
         r->NoAnswer = std::string(kMaxNoAnswerChars - 1, 'x') + "无";
         r->HistoryTurns = kMaxHistoryTurns;
       },
       nlohmann::ordered_json::object()},
      {"every bound passed",
       [](RetrievalSettings* r) {
         r->Mode = "Hybrid";
         r->MinRelevance = 1.01;
         // One character past the limit: kMaxNoAnswerChars short ones and the wide one.
         r->NoAnswer = std::string(kMaxNoAnswerChars, 'x') + "无";
         r->HistoryTurns = kMaxHistoryTurns + 1;
       },
       {{"mode", kMsgBadMode},
        {"minrelevance", kMsgBadMinRelevance},
        {"noanswer", kMsgNoAnswerLong},
        {"historyturns", kMsgBadHistoryTurns}}},
      {"below the bounds",
       [](RetrievalSettings* r) {
         r->Mode = "";
         r->MinRelevance = -0.1;
         // Blank space alone counts as empty.
         r->NoAnswer = " \n\t";
         r->HistoryTurns = -1;
       },
       {{"mode", kMsgBadMode},
        {"minrelevance", kMsgBadMinRelevance},
        {"noanswer", kMsgNoAnswerEmpty},
        {"historyturns", kMsgBadHistoryTurns}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RetrievalSettings r;
    tc.change(&r);
    EXPECT_EQ(CheckRetrievalSettings(r), tc.want);
  }
}

// Gives each test a database file of its own in a temporary folder. Several stores can share the
// one pool, which is how a test plays the next start of the server.
class RetrievalSettingsStoreTest : public ::testing::Test {
 protected:
  static std::unique_ptr<store::Pool> OpenPool(const store::testing::TempDir& dir) {
    store::PoolOptions o;
    o.path = dir.File("t.db");
    return std::make_unique<store::Pool>(o);
  }
  // A failed ASSERT in here leaves only this helper; the failure is recorded, but the calling test
  // runs on.
  void Exec(const std::string& sql) {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec(sql).ok());
  }

  store::testing::TempDir dir_;
  // Must stay below dir_: members are built in order of declaration, and OpenPool needs the
  // folder. At the end the pool is destroyed first, before its folder.
  std::unique_ptr<store::Pool> pool_ = OpenPool(dir_);
};

TEST_F(RetrievalSettingsStoreTest, DefaultsSavedVersionsAndTheNextStart) {
  RetrievalSettingsStore store(*pool_);
  EXPECT_EQ(store.Snapshot()->Mode, "vector");  // before Load: the defaults
  ASSERT_TRUE(store.Load().ok());
  const auto first = store.Snapshot();
  EXPECT_EQ(first->Mode, "vector");
  EXPECT_EQ(first->MinRelevance, 0);
  EXPECT_EQ(first->NoAnswer, kDefaultNoAnswer);
  EXPECT_EQ(first->HistoryTurns, 0);
  EXPECT_FALSE(first->Ts.empty());

  // The copy carries Ts along, the version that Modify compares with the stored one.
  RetrievalSettings rec = *first;
  rec.Mode = "hybrid";
  rec.MinRelevance = 0.25;
  rec.NoAnswer = "查无此内容";
  rec.HistoryTurns = 4;
  ASSERT_TRUE(store.Modify(rec, 10000).ok());
  const auto saved = store.Snapshot();
  EXPECT_EQ(saved->Mode, "hybrid");
  EXPECT_EQ(saved->ModifyUser.UserID, 10000);
  EXPECT_NE(saved->Ts, first->Ts);
  EXPECT_EQ(first->Mode, "vector");  // a question holding the old snapshot keeps it

  // The version read before the save is gone: refused, nothing stored.
  rec.Mode = "vector";
  // rec still holds the Ts of the first snapshot, while the save above gave the row a new one.
  EXPECT_EQ(store.Modify(rec, 10001).status(), StatusOtherEdit);
  EXPECT_EQ(store.Snapshot()->Mode, "hybrid");

  // The next start finds the row and keeps it.
  RetrievalSettingsStore again(*pool_);
  ASSERT_TRUE(again.Load().ok());
  const auto loaded = again.Snapshot();
  EXPECT_EQ(loaded->Mode, "hybrid");
  EXPECT_EQ(loaded->MinRelevance, 0.25);
  EXPECT_EQ(loaded->NoAnswer, "查无此内容");
  EXPECT_EQ(loaded->HistoryTurns, 4);
  EXPECT_EQ(loaded->Ts, saved->Ts);
}

TEST_F(RetrievalSettingsStoreTest, ARowChangedBehindTheServersBackGivesTheDefaults) {
  http::testing::LogCapture logs;
  RetrievalSettingsStore store(*pool_);
  ASSERT_TRUE(store.Load().ok());
  // Goes round Modify and its checks, so the next Load is the first to meet these values.
  Exec("update retrievalparams set mode='fuzzy', historyturns=99");
  // A bad value is not a failed read: Load succeeds and falls back to the defaults.
  ASSERT_TRUE(store.Load().ok());
  const auto got = store.Snapshot();
  EXPECT_EQ(got->Mode, "vector");
  EXPECT_EQ(got->HistoryTurns, 0);
  EXPECT_EQ(logs.WithMessage("InitRetrievalSettings retrievalparams holds a bad value, the defaults are in force:").size(),
            1u);
  // Its version is kept, so a save repairs the row.
  RetrievalSettings rec = *got;
  ASSERT_TRUE(store.Modify(rec, 1).ok());
  RetrievalSettingsStore again(*pool_);
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(again.Snapshot()->Mode, "vector");
}

TEST_F(RetrievalSettingsStoreTest, AFailingReadKeepsTheSettingsInForce) {
  http::testing::LogCapture logs;
  RetrievalSettingsStore store(*pool_);
  ASSERT_TRUE(store.Load().ok());
  Exec("delete from retrievalparams");
  // The trigger empties the table after every insert, so Load is left without a row even if it
  // puts the default one back.
  Exec("create trigger keep_empty after insert on retrievalparams begin delete from retrievalparams; end");
  EXPECT_FALSE(store.Load().ok());
  EXPECT_EQ(store.Snapshot()->Mode, "vector");
  EXPECT_EQ(logs.WithMessage("InitRetrievalSettings failed").size(), 1u);
}

}  // namespace
}  // namespace tw::knowledge
