// The retrieval settings: the record `RetrievalSettings` (the one row of our own table
// retrievalparams) and the holder of the settings in force, published as immutable snapshots like
// the provider settings: a question takes the snapshot in force and keeps it to its end; a save
// applies to the next question, without a restart.
//
// The defaults (vector mode, minimum relevance off, history off) leave every answer as it was
// before these settings existed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/person.h"
#include "core/status.h"
#include "http/router.h"

namespace tw::store { class Pool; }
namespace tw::auth { class TokenCodec; }

namespace tw::knowledge {

inline constexpr std::string_view kDefaultNoAnswer = "知识库中没有找到与问题相关的内容。";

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

class RetrievalSettingsStore {
 public:
  explicit RetrievalSettingsStore(store::Pool& db);
  RetrievalSettingsStore(const RetrievalSettingsStore&) = delete;
  RetrievalSettingsStore& operator=(const RetrievalSettingsStore&) = delete;

  // Creates the table with its one default row when missing, reads the row and publishes it.
  Status Load();
  // The settings in force (never null: the defaults before the first Load).
  std::shared_ptr<const RetrievalSettings> Snapshot() const;
  // Saves mode, minrelevance, noanswer and historyturns of rec as user_id where the row's ts
  // still equals rec.Ts, then publishes the saved row. Refused(StatusOtherEdit) when the row
  // changed since it was read.
  Status Modify(const RetrievalSettings& rec, int32_t user_id);

 private:
  store::Pool& db_;
  mutable std::mutex mu_;
  std::shared_ptr<const RetrievalSettings> current_;
};

// POST /api/v1/rs/detail and /api/v1/rs/modify, behind the token check. A bad value is answered
// with 1001 and a message per field; nothing is stored.
void RegisterRetrievalSettingsRoutes(http::RouterGroup& v1, const auth::TokenCodec& tokens,
                                     RetrievalSettingsStore& settings);

}  // namespace tw::knowledge
