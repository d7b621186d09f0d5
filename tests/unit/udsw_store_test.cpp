// The users' own stop words over a real database file and a segmenter of each test's own: each
// change is seen by the next cut, failed changes leave table and stop-word set as they were,
// and a restart replays exactly the live rows.
#include "dictionary/udsw_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "nlp/segmenter.h"

namespace tw::dictionary {
namespace {

using testing::DictionaryDbTest;

// The queries below spell this id out as modifyuserid=10000, so a change here has to be made in
// those strings too.
constexpr int32_t kAdmin = 10000;

class UdswStoreTest : public DictionaryDbTest {
 protected:
  // Whether the word survives WordCutString of the text.
  bool Kept(const std::string& text, const std::string& word) {
    // The added spaces let a word match at either end of the cut, and matching with a space on
    // both sides means a whole token: 员工 is not found inside a longer token that contains it.
    const std::string cut = " " + seg_.WordCutString(text) + " ";
    return cut.find(" " + word + " ") != std::string::npos;
  }
  // Returns the row as a client would hold it after loading: text, id and stored ts. Failures are
  // EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns a
  // value.
  UserDefineStopWord AddStop(const std::string& text) {
    UserDefineStopWord w;
    w.stopword = text;
    w.createuser.UserID = kAdmin;
    EXPECT_EQ(w.Add(*app_.db, *app_.segmenter).status(), StatusOK) << text;
    EXPECT_GT(w.id, 0);
    // Edit and Delete compare this ts with the row's, so it is read from the table; without it the
    // later calls would not carry the stored version.
    w.ts = Ts("userdefinestopword", w.id);
    return w;
  }
};

TEST_F(UdswStoreTest, AddDropsTheWordFromLaterCutsAndTheNameCheckKeepsItUnique) {
  const std::string text = "公司制度适用于全体员工";
  // Shows that the cut yields the word at first; otherwise the EXPECT_FALSE after the add could
  // pass for a word the segmenter never produces.
  ASSERT_TRUE(Kept(text, "员工")) << seg_.WordCutString(text);
  UserDefineStopWord w = AddStop("员工");
  EXPECT_FALSE(Kept(text, "员工")) << seg_.WordCutString(text);
  EXPECT_TRUE(Kept(text, "公司")) << seg_.WordCutString(text);

  UserDefineStopWord again;
  again.stopword = "员工";
  EXPECT_EQ(again.Add(*app_.db, *app_.segmenter).status(), StatusUDSWNameExist);
  EXPECT_EQ(Count("select count(*) from userdefinestopword"), 1);

  struct Case {
    std::string text;
    int32_t id;
    ResStatus want;
  };
  // The row's own id is left out of the comparison, while id 0 stands for a new row and clashes.
  // The trailing space makes a different text, so the comparison does not trim.
  for (const Case& c : {Case{"员工", w.id, StatusOK}, Case{"员工", 0, StatusUDSWNameExist},
                        Case{"员工 ", 0, StatusOK}}) {
    UserDefineStopWord probe;
    probe.stopword = c.text;
    probe.id = c.id;
    EXPECT_EQ(probe.CheckNameExist(*db_).status(), c.want) << "'" << c.text << "' id " << c.id;
  }

  // Stored as received; cut words are lower case, so capitals never match.
  AddStop("Wiki");
  EXPECT_EQ(Count("select count(*) from userdefinestopword where stopword='Wiki'"), 1);
  EXPECT_TRUE(Kept("wiki 页面", "wiki")) << seg_.WordCutString("wiki 页面");

  std::vector<UserDefineStopWord> list;
  ASSERT_EQ(GetUDSWList(*app_.db, *app_.persons, &list).status(), StatusOK);
  // 员工 and Wiki; the refused second 员工 left no row.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].createuser.UserID, kAdmin);
}

TEST_F(UdswStoreTest, EmptyTableListsNoData) {
  // Starts with one element, so the empty check proves that the call clears the list even when it
  // finds nothing.
  std::vector<UserDefineStopWord> list(1);
  EXPECT_EQ(GetUDSWList(*app_.db, *app_.persons, &list).status(), StatusResNoData);
  EXPECT_TRUE(list.empty());
}

TEST_F(UdswStoreTest, EditReplacesTheStoredText) {
  const std::string text = "仓库管理流程说明";
  ASSERT_TRUE(Kept(text, "仓库")) << seg_.WordCutString(text);
  ASSERT_TRUE(Kept(text, "流程")) << seg_.WordCutString(text);
  UserDefineStopWord w = AddStop("仓库");

  w.stopword = "流程";
  w.modifyuser.UserID = kAdmin;
  ASSERT_EQ(w.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  // The old text has to leave the set as the new one enters, so both directions are checked.
  EXPECT_TRUE(Kept(text, "仓库")) << seg_.WordCutString(text);
  EXPECT_FALSE(Kept(text, "流程")) << seg_.WordCutString(text);

  // The same text again: the row changes, the set keeps the text.
  w.ts = Ts("userdefinestopword", w.id);
  // The ts was read again first, so this edit carries the version that the previous one left in
  // the row.
  ASSERT_EQ(w.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  EXPECT_FALSE(Kept(text, "流程"));
  EXPECT_EQ(Count("select count(*) from userdefinestopword where modifyuserid=10000"), 1);

  // A stale version: 10001, nothing changes anywhere.
  SetTs("userdefinestopword", w.id, "2099-01-01 00:00:00");
  // w.ts still holds the value from before the row was moved to 2099, which is what makes this
  // edit stale.
  w.stopword = "管理";
  EXPECT_EQ(w.Edit(*app_.db, *app_.segmenter).status(), StatusOtherEdit);
  EXPECT_FALSE(Kept(text, "流程"));
  EXPECT_TRUE(Kept(text, "管理"));
  EXPECT_EQ(Count("select count(*) from userdefinestopword where stopword='流程'"), 1);
}

TEST_F(UdswStoreTest, DeleteRemovesTheStoredTextNotTheSentOne) {
  const std::string text = "报销审批需要财务签字";
  UserDefineStopWord w = AddStop("财务");
  ASSERT_FALSE(Kept(text, "财务"));

  // A copy, so that w keeps the valid ts for the delete that has to succeed.
  UserDefineStopWord stale = w;
  stale.ts = "2000-01-01 00:00:00";
  EXPECT_EQ(stale.Delete(*app_.db, *app_.segmenter).status(), StatusOtherEdit);
  EXPECT_FALSE(Kept(text, "财务"));

  w.stopword = "的";  // a built-in stop word: sending it must not take it out of the set
  w.modifyuser.UserID = kAdmin;
  ASSERT_EQ(w.Delete(*app_.db, *app_.segmenter).status(), StatusOK);
  EXPECT_TRUE(Kept(text, "财务")) << seg_.WordCutString(text);
  EXPECT_TRUE(seg_.IsStopWord("的"));
  // Deleting keeps the row, marks it dr=1 and records who did it.
  EXPECT_EQ(Count("select count(*) from userdefinestopword where dr=1 and modifyuserid=10000"), 1);
}

TEST_F(UdswStoreTest, BatchDeleteIsAllOrNothing) {
  const std::string text = "合同模板和采购订单以及供应商名录";
  std::vector<UserDefineStopWord> rows = {AddStop("合同"), AddStop("采购"), AddStop("供应商")};
  for (const auto& w : rows) ASSERT_FALSE(Kept(text, w.stopword)) << seg_.WordCutString(text);

  // The second row was deleted by someone else meanwhile.
  UserDefineStopWord other = rows[1];
  // Deletes through a copy; rows[1] stays in the batch as a client that missed the deletion would
  // send it.
  ASSERT_EQ(other.Delete(*app_.db, *app_.segmenter).status(), StatusOK);
  // rows[0] comes before the failing row, so its deletion has to be undone: of three rows one was
  // deleted alone, leaving 2 live, and a batch that kept its first step would leave 1.
  EXPECT_EQ(DeleteUDSWs(*app_.db, *app_.segmenter, rows, kAdmin).status(), StatusOtherEdit);
  EXPECT_EQ(Count("select count(*) from userdefinestopword where dr=0"), 2);
  EXPECT_FALSE(Kept(text, "合同"));
  EXPECT_FALSE(Kept(text, "供应商"));

  EXPECT_EQ(DeleteUDSWs(*app_.db, *app_.segmenter, {}, kAdmin).status(), StatusOK);
  // Both rows still carry their first ts, which is accepted because the failed batch left their
  // versions as they were.
  ASSERT_EQ(DeleteUDSWs(*app_.db, *app_.segmenter, {rows[0], rows[2]}, kAdmin).status(), StatusOK);
  EXPECT_EQ(Count("select count(*) from userdefinestopword where dr=0"), 0);
  EXPECT_TRUE(Kept(text, "合同")) << seg_.WordCutString(text);
  EXPECT_TRUE(Kept(text, "供应商")) << seg_.WordCutString(text);
}

TEST_F(UdswStoreTest, RestartReplaysExactlyTheLiveRows) {
  AddStop("考勤");
  UserDefineStopWord edited = AddStop("绩效");
  UserDefineStopWord deleted = AddStop("薪酬");
  edited.stopword = "培训";
  ASSERT_EQ(edited.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  ASSERT_EQ(deleted.Delete(*app_.db, *app_.segmenter).status(), StatusOK);

  Restart();
  nlp::Segmenter fresh(testing::SegData());
  // Counted before the replay as the baseline. Three adds less one delete give 2 more, and the
  // edit only swaps a text; the count would also reveal a leftover that the checks by name miss.
  const size_t builtin = fresh.stop_word_count();
  ASSERT_TRUE(InitUDSW(*db_, fresh).ok());
  EXPECT_EQ(fresh.stop_word_count(), builtin + 2);
  EXPECT_TRUE(fresh.IsStopWord("考勤"));
  EXPECT_TRUE(fresh.IsStopWord("培训"));
  EXPECT_FALSE(fresh.IsStopWord("绩效"));
  EXPECT_FALSE(fresh.IsStopWord("薪酬"));
}

}  // namespace
}  // namespace tw::dictionary
