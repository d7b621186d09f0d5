// Helpers of the dictionary tests: a fresh database file, person cache and segmenter per test,
// handed to the operations as the module's services, and looks at rows and cuts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/routes.h"
#include "auth/rsa_key.h"
#include "auth/store_hooks.h"
#include "knowledge/tables.h"
#include "nlp/seg_data.h"
#include "nlp/segmenter.h"
#include "store/cache.h"
#include "store/database.h"
#include "store/sqlite_db.h"
#include "store_test_util.h"

namespace tw::dictionary::testing {

inline bool Contains(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The words of a cut, and the WordCutString of the same text.
struct CutWords {
  std::vector<std::string> words;
  std::string text;  // the WordCutString result, for failure messages
  bool contains(const std::string& w) const { return Contains(words, w); }
};

inline const nlp::SegData& SegData() {
  const nlp::SegData* data = nullptr;
  Status st = nlp::LoadBuiltinSegData(&data);
  EXPECT_TRUE(st.ok()) << st.message();
  return *data;
}

// Each test gets a new database file opened through store::Init as start-up opens it, an empty
// person cache and a segmenter over the built-in data, all in app_.
class DictionaryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.persons = &persons_;
    app_.segmenter = &seg_;
    Open();
  }

  void Open() {
    store::InitOptions options;
    options.db_path = dir_.File("tidewell.db");
    options.vec_library = TIDEWELL_VEC0_PATH;
    options.seed.admin_password = "Adm1n-dictionary";
    options.seed.new_id = [this] { return ++ids_ + 7000000000000; };
    auth::UseAccountHooks(&options, &rsa_);
    knowledge::UseKnowledgeTables(&options);
    Status st = store::Init(options, &db_);
    ASSERT_TRUE(st.ok()) << st.message();
    app_.db = db_.get();
  }
  // Closes and opens the database file again, as a restart of the process does.
  void Restart() {
    app_.db = nullptr;
    db_.reset();
    Open();
  }

  // A cut by this test's segmenter.
  CutWords Words(const std::string& t) {
    nlp::CutPreview p = seg_.Preview(t);
    return {std::move(p.words), std::move(p.cut)};
  }

  int64_t Count(const std::string& sql) {
    store::Conn conn;
    int64_t n = -1;
    EXPECT_TRUE(db_->Acquire(&conn).ok());
    Status st = conn.QueryInt(sql, &n);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return n;
  }
  std::string Ts(const std::string& table, int32_t id) {
    store::Conn conn;
    store::Stmt stmt;
    bool found = false;
    EXPECT_TRUE(db_->Acquire(&conn).ok());
    EXPECT_TRUE(conn.QueryRow("select ts from " + table + " where id=?", &stmt, &found, id).ok());
    EXPECT_TRUE(found) << table << " " << id;
    return found ? stmt.Text(0) : std::string();
  }
  // Gives a row a new version, as another user's edit does.
  void SetTs(const std::string& table, int32_t id, const std::string& ts) {
    store::Conn conn;
    EXPECT_TRUE(db_->Acquire(&conn).ok());
    EXPECT_TRUE(conn.Exec("update " + table + " set ts=? where id=?", ts, id).ok());
  }

  store::testing::TempDir dir_;
  int64_t ids_ = 0;
  auth::Rsa rsa_;
  std::unique_ptr<store::Pool> db_;
  store::ByteCache persons_{std::chrono::seconds(7200)};
  nlp::Segmenter seg_{SegData()};
  Services app_;
};

}  // namespace tw::dictionary::testing
