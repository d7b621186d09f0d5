// The retrieval settings: the record `RetrievalSettings` (the one row of our own table
// retrievalparams) and the holder of the settings in force, published as immutable snapshots like
// the provider settings: a question takes the snapshot in force and keeps it to its end; a save
// applies to the next question, without a restart.
//
// The defaults (vector mode, minimum relevance off, history off) leave every answer as it was
// before these settings existed. The table is created with its one default row by Load at start
// when missing; the seed's tables are not touched.
//
// Thread safety: RetrievalSettingsStore locks itself (Snapshot, Load and Modify from any thread);
// a snapshot is immutable and may be read by any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/person.h"
#include "core/status.h"
#include "http/router.h"

namespace tw::store { class Pool; class ChangeFeed; }
namespace tw::auth { class TokenCodec; }

namespace tw::knowledge {

inline constexpr std::string_view kDefaultNoAnswer = "知识库中没有找到与问题相关的内容。";
// Longest "not found" text, in characters (code points). Default: 500.
inline constexpr size_t kMaxNoAnswerChars = 500;
// Most history turns (messages) sent before a question. Default: 20.
inline constexpr int32_t kMaxHistoryTurns = 20;

// Field messages of refused saves.
inline constexpr std::string_view kMsgBadMode = "检索方式只能是 vector 或 hybrid";
inline constexpr std::string_view kMsgBadMinRelevance = "最低相关度应在 0 到 1 之间";
inline constexpr std::string_view kMsgNoAnswerEmpty = "未找到时的回答不能为空";
inline constexpr std::string_view kMsgNoAnswerLong = "未找到时的回答不能超过500个字";
inline constexpr std::string_view kMsgBadHistoryTurns = "历史轮数应在 0 到 20 之间";

struct RetrievalSettings {
  std::string Mode = "vector";   // "vector" | "hybrid"
  double MinRelevance = 0;       // 0 = off; otherwise in (0, 1]
  std::string NoAnswer = std::string(kDefaultNoAnswer);  // the fixed answer when nothing clears it
  int32_t HistoryTurns = 0;      // 0 = off: `history` is accepted and not used
  std::string ModifyDate;
  auth::Person ModifyUser;       // only id is filled
  std::string Ts;

  static constexpr std::string_view kRecordName = "RetrievalSettings";
  template <class V>
  static void Fields(V& v) {
    v("mode", &RetrievalSettings::Mode);
    v("minrelevance", &RetrievalSettings::MinRelevance);
    v("noanswer", &RetrievalSettings::NoAnswer);
    v("historyturns", &RetrievalSettings::HistoryTurns);
    v("modifydate", &RetrievalSettings::ModifyDate);
    v("modifyuser", &RetrievalSettings::ModifyUser);
    v("ts", &RetrievalSettings::Ts);
  }
};

// The field messages that refuse saving rec (an empty object when it may be saved): "mode" not
// "vector" or "hybrid"; "minrelevance" outside [0, 1]; "noanswer" blank or longer than
// kMaxNoAnswerChars; "historyturns" outside [0, kMaxHistoryTurns].
nlohmann::ordered_json CheckRetrievalSettings(const RetrievalSettings& rec);

class RetrievalSettingsStore {
 public:
  explicit RetrievalSettingsStore(store::Pool& db);
  RetrievalSettingsStore(const RetrievalSettingsStore&) = delete;
  RetrievalSettingsStore& operator=(const RetrievalSettingsStore&) = delete;

  // Creates the table with its one default row when missing (the first Load only), reads the row
  // and publishes it. On failure logs "InitRetrievalSettings failed" and keeps the snapshot in
  // force.
  Status Load();
  // The settings in force (never null: the defaults before the first Load).
  std::shared_ptr<const RetrievalSettings> Snapshot() const;
  // Saves mode, minrelevance, noanswer and historyturns of rec as user_id where the row's ts
  // still equals rec.Ts, then publishes the saved row. Refused(StatusOtherEdit) when the row
  // changed since it was read; a database failure is logged ("RetrievalSettings.Modify db.Exec
  // failed") and returned (90902). REQUIRES: CheckRetrievalSettings(rec) is empty.
  // *saved, when given, receives the record published (unchanged on failure).
  Status Modify(const RetrievalSettings& rec, int32_t user_id, RetrievalSettings* saved = nullptr);

  // From now on every save announces "retrieval" on `changes` after it commits (the other servers
  // on the database Load again). Start-up only, before the first save.
  void AnnounceOn(const store::ChangeFeed* changes) { changes_ = changes; }

 private:
  void Publish(std::shared_ptr<const RetrievalSettings> fresh);

  store::Pool& db_;
  const store::ChangeFeed* changes_ = nullptr;
  std::atomic<bool> table_ready_{false};  // the table exists: later Loads only read
  mutable std::mutex mu_;  // guards current_ (the pointer only)
  std::shared_ptr<const RetrievalSettings> current_;
};

// POST /api/v1/rs/detail and /api/v1/rs/modify, behind the token check. A bad value is answered
// with 1001 and a message per field; nothing is stored.
void RegisterRetrievalSettingsRoutes(http::RouterGroup& v1, const auth::TokenCodec& tokens,
                                     RetrievalSettingsStore& settings);

// The creation statement of the settings table with its default row: SQLite's form, or
// PostgreSQL's when `postgres` (copying a database between the two: tables.h StartupTables).
const char* RetrievalSettingsTableSql(bool postgres);

}  // namespace tw::knowledge
