// The dashboard figures (document count, character total, the provider's balance) and the
// questions per day of the chat log.
//
// Both only read: the database through the pool, the settings through a snapshot, the provider
// through the shared client. Safe on any number of request threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ds_client.h"
#include "chat/ds_settings.h"
#include "chat/routes.h"
#include "core/status.h"
#include "http/binding.h"
#include "http/context.h"

namespace tw::store { class Pool; }

namespace tw::chat {

// The balance answer is read up to this size; a longer one is a failed read (90902), since a
// real balance answer is a few hundred bytes and a hostile one could be endless.
inline constexpr size_t kMaxBalanceBytes = 64 * 1024;
// Whole-request limit of the balance call (or the provider client's own limit when shorter):
// the dashboard waits no longer for a figure it can show without.
inline constexpr std::chrono::seconds kBalanceTimeLimit{10};

struct DeepSeekBalanceInfo {
  std::string Currency = "CNY";
  std::string TotalBalance = "0.00";
  std::string GrantedBalance = "0.00";
  std::string ToppedUpBalance = "0.00";
  static constexpr std::string_view kRecordName = "DeepSeekBalanceInfo";
  template <class V>
  static void Fields(V& v) {
    v("currency", &DeepSeekBalanceInfo::Currency);
    v("total_balance", &DeepSeekBalanceInfo::TotalBalance);
    v("granted_balance", &DeepSeekBalanceInfo::GrantedBalance);
    v("topped_up_balance", &DeepSeekBalanceInfo::ToppedUpBalance);
  }
};

struct DeepSeekBalanceResp {
  bool IsAvailable = false;
  std::vector<DeepSeekBalanceInfo> BalanceInfos{DeepSeekBalanceInfo{}};
  static constexpr std::string_view kRecordName = "DeepSeekBalanceResp";
  template <class V>
  static void Fields(V& v) {
    v("is_available", &DeepSeekBalanceResp::IsAvailable);
    v("balance_infos", &DeepSeekBalanceResp::BalanceInfos);
  }
};

struct DashboardInfo {
  int32_t KnNumbers = 0;
  int32_t KnWordsNumber = 0;
  DeepSeekBalanceResp DeepSeekBalance;
  static constexpr std::string_view kRecordName = "DashboardInfo";
  template <class V>
  static void Fields(V& v) {
    v("knnumbers", &DashboardInfo::KnNumbers);
    v("knwordsnumber", &DashboardInfo::KnWordsNumber);
    v("deepseekbalance", &DashboardInfo::DeepSeekBalance);
  }
};

struct ChatRecord {
  std::string OccYear;
  std::string OccMonth;
  std::string OccWeek;
  std::string OccDay;
  std::string Source = "chat";
  int32_t TotalNumber = 0;
  static constexpr std::string_view kRecordName = "ChatRecord";
  template <class V>
  static void Fields(V& v) {
    v("occyear", &ChatRecord::OccYear);
    v("occmonth", &ChatRecord::OccMonth);
    v("occweek", &ChatRecord::OccWeek);
    v("occday", &ChatRecord::OccDay);
    v("source", &ChatRecord::Source);
    v("totalnumber", &ChatRecord::TotalNumber);
  }
};

struct DataChatLog {
  std::string StartDate;
  std::string EndDate;
  std::vector<ChatRecord> Records;
  static constexpr std::string_view kRecordName = "DataChatLog";
  template <class V>
  static void Fields(V& v) {
    v("startdate", &DataChatLog::StartDate, http::kRequired);
    v("enddate", &DataChatLog::EndDate, http::kRequired);
    v("records", &DataChatLog::Records);
  }
};

// Fills *info in order (counts of the knowledge base, character total, balance); the first
// failure (logged) ends it and *info keeps what it holds. The balance is asked of client only
// with a key set and a DeepSeek model, and read within kMaxBalanceBytes and kBalanceTimeLimit.
Status GetDashboardInfo(store::Pool& db, const DsSettings& settings, ProviderClient& client,
                        std::string_view llm_model, DashboardInfo* info);

// True for exactly eight decimal digits.
bool IsDate8(std::string_view s);

// Fills data->Records with the questions per local day between the two dates, both included.
// A failure is logged and returned. REQUIRES: both dates pass IsDate8.
Status GetDataChatLog(store::Pool& db, DataChatLog* data);

// POST /api/v1/da/data and /api/v1/da/dcd (token).
void GetDashboardDataHandler(const Services& svc, http::Context& c);
void GetDataChatLogHandler(store::Pool& db, http::Context& c);

}  // namespace tw::chat
