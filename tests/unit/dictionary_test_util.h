// Helpers of the dictionary tests: a fresh database file per test opened as the process-wide
// store, the process-wide segmenter, and looks at rows and cuts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nlp/seg_data.h"
#include "nlp/segmenter.h"
#include "store/database.h"
#include "store/sqlite_db.h"
#include "store_test_util.h"

namespace tw::dictionary::testing {

inline bool Contains(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The words of a cut by the process-wide segmenter, and the WordCutString of the same text.
struct CutWords {
  std::vector<std::string> words;
  std::string text;  // the WordCutString result, for failure messages
  bool contains(const std::string& w) const { return Contains(words, w); }
};
inline CutWords Words(const std::string& t) {
  nlp::CutPreview p = nlp::CutWords(t);
  return {std::move(p.words), std::move(p.cut)};
}

inline const nlp::SegData& SegData() {
  const nlp::SegData* data = nullptr;
  Status st = nlp::LoadBuiltinSegData(&data);
  EXPECT_TRUE(st.ok()) << st.message();
  return *data;
}

// Each test gets a new database file opened through store::Init, as start-up opens it.
class DictionaryDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(nlp::InitSegmenter().ok()); }
  void SetUp() override { Open(); }
  void TearDown() override { store::Close(); }

  void Open() {
    store::InitOptions options;
    options.db_path = dir_.File("tidewell.db");
    options.vec_library = TIDEWELL_VEC0_PATH;
    options.seed.admin_password = "Adm1n-dictionary";
    options.seed.new_id = [this] { return ++ids_ + 7000000000000; };
    Status st = store::Init(options);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Closes and opens the database file again, as a restart of the process does.
  void Restart() {
    store::Close();
    Open();
  }

  int64_t Count(const std::string& sql) {
    store::Conn conn;
    int64_t n = -1;
    EXPECT_TRUE(store::Db().Acquire(&conn).ok());
    Status st = conn.QueryInt(sql, &n);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return n;
  }
  std::string Ts(const std::string& table, int32_t id) {
    store::Conn conn;
    store::Stmt stmt;
    bool found = false;
    EXPECT_TRUE(store::Db().Acquire(&conn).ok());
    EXPECT_TRUE(conn.QueryRow("select ts from " + table + " where id=?", &stmt, &found, id).ok());
    EXPECT_TRUE(found) << table << " " << id;
    return found ? stmt.Text(0) : std::string();
  }
  // Gives a row a new version, as another user's edit does.
  void SetTs(const std::string& table, int32_t id, const std::string& ts) {
    store::Conn conn;
    EXPECT_TRUE(store::Db().Acquire(&conn).ok());
    EXPECT_TRUE(conn.Exec("update " + table + " set ts=? where id=?", ts, id).ok());
  }

 private:
  store::testing::TempDir dir_;
  int64_t ids_ = 0;
};

}  // namespace tw::dictionary::testing
