// The users' own words over a real database file and a segmenter of each test's own: each change
// is seen by the next cut, failed changes leave table and segmenter as they were, and a restart
// replays exactly the live rows.
#include "dictionary/udw_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "nlp/segmenter.h"

namespace tw::dictionary {
namespace {

using testing::DictionaryDbTest;
using testing::Contains;

constexpr int32_t kAdmin = 10000;

class UdwStoreTest : public DictionaryDbTest {
 protected:
  // Adds a word as the administrator and returns its row (id and ts as stored).
  UserDefineWord AddWord(const std::string& word, double freq, const std::string& pos = "nz") {
    UserDefineWord w;
    w.word = word;
    w.freq = freq;
    w.pos = pos;
    w.createuser.UserID = kAdmin;
    EXPECT_EQ(w.Add(*app_.db, *app_.segmenter).status(), StatusOK) << word;
    EXPECT_GT(w.id, 0);
    w.ts = Ts("userdefineword", w.id);
    return w;
  }
  std::vector<UserDefineWord> List() {
    std::vector<UserDefineWord> out;
    GetUDWList(*app_.db, *app_.persons, &out);
    return out;
  }
};

// Terms below are ones no built-in word list holds. Each test has its own segmenter, so a word
// one test adds is never seen by another (RefusedFrequencyWritesNothing reuses this one).
TEST_F(UdwStoreTest, AddMakesTheTermOneWordAndTheNameCheckKeepsItUnique) {
  const std::string text = "云栖数智平台上线了";
  ASSERT_FALSE(Words(text).contains("云栖数智")) << Words(text).text;

  UserDefineWord w = AddWord("云栖数智", 1000);
  EXPECT_TRUE(Words(text).contains("云栖数智")) << Words(text).text;
  std::optional<nlp::DictEntry> e = seg_.FindWord("云栖数智");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->freq, 1000);
  EXPECT_EQ(e->pos, "nz");

  UserDefineWord again;
  again.word = "云栖数智";
  again.freq = 5;
  EXPECT_EQ(again.Add(*app_.db, *app_.segmenter).status(), StatusUDWNameExist);
  EXPECT_EQ(Count("select count(*) from userdefineword where word='云栖数智'"), 1);
  EXPECT_EQ(seg_.FindWord("云栖数智")->freq, 1000);  // unchanged

  // The check: the row does not clash with itself, any other id does; case counts.
  struct Case {
    std::string word;
    int32_t id;
    ResStatus want;
  };
  for (const Case& c : {Case{"云栖数智", w.id, StatusOK}, Case{"云栖数智", 0, StatusUDWNameExist},
                        Case{"云栖数智", w.id + 1, StatusUDWNameExist}, Case{"云栖数", 0, StatusOK}}) {
    UserDefineWord probe;
    probe.word = c.word;
    probe.id = c.id;
    EXPECT_EQ(probe.CheckNameExist(*db_).status(), c.want) << c.word << " id " << c.id;
  }

  std::vector<UserDefineWord> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].word, "云栖数智");
  EXPECT_EQ(list[0].createuser.UserID, kAdmin);
  EXPECT_EQ(list[0].modifyuser.UserID, 0);
}

TEST_F(UdwStoreTest, EmptyTableListsNoData) {
  std::vector<UserDefineWord> list(1);
  EXPECT_EQ(GetUDWList(*app_.db, *app_.persons, &list).status(), StatusResNoData);
  EXPECT_TRUE(list.empty());
}

TEST_F(UdwStoreTest, EditOfTheFrequencyAppliesToTheNextCut) {
  const std::string text = "海蓝鲸湾码头今天开放";
  UserDefineWord w = AddWord("海蓝鲸湾", 0);  // frequency 0: stored, never chosen
  ASSERT_FALSE(Words(text).contains("海蓝鲸湾")) << Words(text).text;

  // The same text with a new frequency and tag takes effect at once.
  w.freq = 1000;
  w.pos = "ns";
  w.modifyuser.UserID = kAdmin;
  ASSERT_EQ(w.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  EXPECT_TRUE(Words(text).contains("海蓝鲸湾")) << Words(text).text;
  EXPECT_EQ(seg_.FindWord("海蓝鲸湾")->pos, "ns");
  EXPECT_EQ(Count("select count(*) from userdefineword where freq=1000 and pos='ns' and modifyuserid=10000"), 1);

  // A stale version is the ordinary optimistic-lock outcome: nothing changes anywhere.
  SetTs("userdefineword", w.id, "2099-01-01 00:00:00");  // someone else's edit
  UserDefineWord stale = w;
  stale.freq = 0;
  EXPECT_EQ(stale.Edit(*app_.db, *app_.segmenter).status(), StatusOtherEdit);
  EXPECT_TRUE(Words(text).contains("海蓝鲸湾"));
  EXPECT_EQ(Count("select count(*) from userdefineword where freq=1000"), 1);

  // A new text replaces the stored one in the dictionary.
  w.ts = "2099-01-01 00:00:00";
  w.word = "鲸湾码头";
  ASSERT_EQ(w.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  EXPECT_FALSE(seg_.FindWord("海蓝鲸湾").has_value());
  EXPECT_TRUE(Words(text).contains("鲸湾码头")) << Words(text).text;
}

TEST_F(UdwStoreTest, RefusedFrequencyWritesNothing) {
  UserDefineWord w;
  w.word = "云栖数智";
  w.freq = std::numeric_limits<double>::infinity();
  EXPECT_EQ(w.Add(*app_.db, *app_.segmenter).status(), StatusInternalError);
  EXPECT_EQ(Count("select count(*) from userdefineword"), 0);
  EXPECT_FALSE(seg_.FindWord("云栖数智").has_value());
}

// A word longer than the segmenter takes is never stored; one stored before lengths were checked
// is left out at the replay while the rows around it still load.
TEST_F(UdwStoreTest, OverLongWordsAreRefusedAndSkippedAtReplay) {
  std::string longest, over;
  for (size_t i = 0; i < nlp::kMaxWordCodePoints; ++i) longest += "鑫";
  over = longest + "鑫";

  UserDefineWord w;
  w.word = over;
  w.freq = 10;
  w.createuser.UserID = kAdmin;
  EXPECT_EQ(w.Add(*app_.db, *app_.segmenter).status(), StatusInternalError);
  EXPECT_EQ(Count("select count(*) from userdefineword"), 0);

  UserDefineWord kept = AddWord(longest, 10);
  UserDefineWord edit = kept;
  edit.word = over;
  edit.modifyuser.UserID = kAdmin;
  EXPECT_EQ(edit.Edit(*app_.db, *app_.segmenter).status(), StatusInternalError);
  EXPECT_EQ(Count("select count(*) from userdefineword where word='" + longest + "'"), 1);
  EXPECT_TRUE(seg_.FindWord(longest).has_value());

  AddWord("雪松云梯", 1000);
  {  // as an older server stored it
    store::Conn conn;
    ASSERT_TRUE(db_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("update userdefineword set word=? where id=?", over, kept.id).ok());
  }
  Restart();
  nlp::Segmenter fresh(testing::SegData());
  ASSERT_TRUE(InitUDW(*db_, fresh).ok());
  EXPECT_FALSE(fresh.FindWord(over).has_value());
  EXPECT_TRUE(fresh.FindWord("雪松云梯").has_value());
}

TEST_F(UdwStoreTest, DeleteRemovesTheStoredTextNotTheSentOne) {
  const std::string text = "青柠檬湖研究所的报告";
  UserDefineWord w = AddWord("青柠檬湖", 1000);
  ASSERT_TRUE(Words(text).contains("青柠檬湖"));

  UserDefineWord stale = w;
  stale.ts = "2000-01-01 00:00:00";
  EXPECT_EQ(stale.Delete(*app_.db, *app_.segmenter).status(), StatusOtherEdit);
  EXPECT_TRUE(Words(text).contains("青柠檬湖"));
  EXPECT_EQ(Count("select count(*) from userdefineword where dr=0"), 1);

  UserDefineWord del = w;
  del.word = "研究所";  // what the client sends does not decide what leaves the dictionary
  del.modifyuser.UserID = kAdmin;
  ASSERT_EQ(del.Delete(*app_.db, *app_.segmenter).status(), StatusOK);
  EXPECT_FALSE(Words(text).contains("青柠檬湖")) << Words(text).text;
  EXPECT_TRUE(seg_.FindWord("研究所").has_value());
  EXPECT_EQ(Count("select count(*) from userdefineword where dr=1 and modifyuserid=10000"), 1);
  std::vector<UserDefineWord> left;
  EXPECT_EQ(GetUDWList(*app_.db, *app_.persons, &left).status(), StatusResNoData);
}

TEST_F(UdwStoreTest, BatchDeleteIsAllOrNothing) {
  const std::string text = "紫檀木舟和银杏石桥还有枫叶水车";
  std::vector<UserDefineWord> rows = {AddWord("紫檀木舟", 1000), AddWord("银杏石桥", 1000),
                                      AddWord("枫叶水车", 1000)};
  for (const auto& w : rows) ASSERT_TRUE(Words(text).contains(w.word)) << w.word;

  // The third row was edited by someone else meanwhile: nothing of the batch is kept.
  SetTs("userdefineword", rows[2].id, "2099-01-01 00:00:00");
  EXPECT_EQ(DeleteUDWs(*app_.db, *app_.segmenter, rows, kAdmin).status(), StatusOtherEdit);
  EXPECT_EQ(Count("select count(*) from userdefineword where dr=0"), 3);
  for (const auto& w : rows) EXPECT_TRUE(Words(text).contains(w.word)) << w.word;

  // The same row twice: the second finds it deleted, and the first is rolled back with it.
  EXPECT_EQ(DeleteUDWs(*app_.db, *app_.segmenter, {rows[0], rows[0]}, kAdmin).status(), StatusOtherEdit);
  EXPECT_EQ(Count("select count(*) from userdefineword where dr=0"), 3);

  EXPECT_EQ(DeleteUDWs(*app_.db, *app_.segmenter, {}, kAdmin).status(), StatusOK);

  rows[0].word = "别的词";  // sent texts are not used; the stored ones are
  ASSERT_EQ(DeleteUDWs(*app_.db, *app_.segmenter, {rows[0], rows[1]}, kAdmin).status(), StatusOK);
  EXPECT_EQ(Count("select count(*) from userdefineword where dr=1 and modifyuserid=10000"), 2);
  EXPECT_FALSE(Words(text).contains("紫檀木舟")) << Words(text).text;
  EXPECT_FALSE(Words(text).contains("银杏石桥")) << Words(text).text;
  EXPECT_TRUE(Words(text).contains("枫叶水车"));
}

TEST_F(UdwStoreTest, RestartReplaysExactlyTheLiveRows) {
  UserDefineWord kept = AddWord("雪松云梯", 1000);
  UserDefineWord edited = AddWord("雾凇画廊", 5, "n");
  UserDefineWord deleted = AddWord("冰川邮局", 1000);
  edited.freq = 777;
  edited.pos = "nz";
  ASSERT_EQ(edited.Edit(*app_.db, *app_.segmenter).status(), StatusOK);
  ASSERT_EQ(deleted.Delete(*app_.db, *app_.segmenter).status(), StatusOK);

  Restart();
  nlp::Segmenter fresh(testing::SegData());
  ASSERT_FALSE(fresh.FindWord("雪松云梯").has_value());
  ASSERT_TRUE(InitUDW(*db_, fresh).ok());
  std::optional<nlp::DictEntry> e = fresh.FindWord("雪松云梯");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->freq, 1000);
  e = fresh.FindWord("雾凇画廊");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->freq, 777);
  EXPECT_EQ(e->pos, "nz");
  EXPECT_FALSE(fresh.FindWord("冰川邮局").has_value());
  EXPECT_TRUE(Contains(fresh.Cut("雪松云梯旁边"), "雪松云梯"));
}

}  // namespace
}  // namespace tw::dictionary
