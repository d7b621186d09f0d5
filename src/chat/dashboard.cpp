/*
 * Answers two read-only dashboard requests: the summary figures, and the number of questions per
 * local day. The summary counts documents and characters in the database, then asks the provider
 * for the account balance, stopping at the first failure. The daily figures come from one grouped
 * query, written separately for SQLite and PostgreSQL. Both handlers send the status together with
 * whatever was filled in before a failure, so the result structs must hold usable defaults from
 * the start.
 */
#include "chat/dashboard.h"

#include <utility>

#include "chat/ds_client.h"
#include "core/log.h"
#include "knowledge/retriever.h"
#include "store/sqlite_db.h"

namespace tw::chat {
namespace {

// The balance call; fills info->DeepSeekBalance when the provider answers 200.
Status AskBalance(ProviderClient& client, const DsStatus& settings, DashboardInfo* info) {
  DsRequest req;
  req.method = "GET";
  req.url = settings.Url + "/user/balance";
  // Parsing first lets a malformed address be reported as such, before any connection is tried.
  if (Status st = DsClient::ParseUrl(req.url); !st.ok()) return log::Failed("DashboardInfo.Get http.NewRequest failed:", st);
  req.headers = {"Accept: application/json", "Authorization: Bearer " + settings.ApiKey};
  req.time_limit = kBalanceTimeLimit;
  std::string body;
  bool too_long = false;
  DsAnswer answer;
  answer.on_response = [](int status) { return status == 200; };
  answer.on_body = [&body, &too_long](std::string_view piece) {
    // The size is tested before appending, so body never exceeds 65536 bytes: with 65000 held, a
    // piece of 600 is refused, while one of 536 still fits. The flag is needed because
    // DsClient::Do reports no error when a callback stops the transfer.
    if (body.size() + piece.size() > kMaxBalanceBytes) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const DsResult result = client.Do(req, answer);
  if (!result.responded) {
    return log::Failed("DashboardInfo.Get dsClient.Do failed:", Status::Error(StatusDsAPIError, result.error.message()));
  }
  if (result.status != 200) {
    log::Error("DashboardInfo.Get DeepSeek API response error:", {log::Int("code:", result.status)});
    return Status::Refused(DsErrResStatus(result.status));
  }
  constexpr std::string_view kReadFailed = "DashboardInfo.Get  io.ReadAll(res.Body) failed:";
  if (too_long) {
    return log::Failed(kReadFailed, Status::Error("balance answer longer than " + std::to_string(kMaxBalanceBytes) + " bytes"));
  }
  // The provider did answer 200, but the transfer broke off before the body was complete.
  if (!result.error.ok()) return log::Failed(kReadFailed, Status::Error(result.error.message()));
  // Binding into a copy keeps the defaults in *info intact when the JSON turns out to be bad.
  DeepSeekBalanceResp balance = info->DeepSeekBalance;
  http::BindResult bound = http::BindJSON(body, &balance);
  if (!bound.ok()) return log::Failed("DashboardInfo.Get  json.Unmarshal failed:", Status::Error(bound.error));
  info->DeepSeekBalance = std::move(balance);
  return Status::OK();
}

}  // namespace

Status GetDashboardInfo(store::Pool& db, const DsSettings& settings, ProviderClient& client,
                        std::string_view llm_model, DashboardInfo* info) {
  *info = DashboardInfo{};
  int64_t count = 0;
  if (Status st = knowledge::CountLiveDocuments(db, &count); !st.ok()) {
    return log::Failed("DashboardInfo.Get db.QueryRow knowledge number failed:", st);
  }
  info->KnNumbers = static_cast<int32_t>(count);
  // With no documents the character total stays 0 and its query is skipped.
  if (count > 0) {
    int64_t chars = 0;
    if (Status st = knowledge::CountLiveCharacters(db, &chars); !st.ok()) {
      return log::Failed("DashboardInfo.Get db.QueryRow word number failed:", st);
    }
    info->KnWordsNumber = static_cast<int32_t>(chars);
  }
  const std::shared_ptr<const DsStatus> in_force = settings.Snapshot();
  // A missing key is not an error: the caller gets OK and the default balance of 0.00 CNY.
  if (in_force->ApiKey.empty()) return Status::OK();
  // A local OpenAI-compatible server has no account balance to ask for.
  if (!llm_model.starts_with("deepseek")) return Status::OK();
  return AskBalance(client, *in_force, info);
}

// Checks the form only, not the calendar: 20249999 passes, 2024-3-5 does not. GetDataChatLog
// relies on the length when it cuts the dates apart.
bool IsDate8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Questions per local day, with the day's year, month and week (%W: weeks start on Monday, the
// days before the first Monday are week 00). operationdate is UTC text; "local" is the server's
// time zone (PostgreSQL sessions take it at connect, pg_db.h).
constexpr char kStatisticsSql[] =
    "select strftime('%Y',operationdate,'localtime') as occyear,"
    "strftime('%Y%m',operationdate,'localtime') as occmonth,"
    "strftime('%Y%W',operationdate,'localtime') as occweek,"
    "strftime('%Y%m%d',operationdate,'localtime') as occday,count(id) as totalnumber "
    "from chatlog where dr=0 and datetime(operationdate,'localtime') between ? and ? "
    "group by occyear,occmonth,occweek,occday order by occday";
// Must return the same columns in the same order as the SQLite query, since they are read by
// index. The week arithmetic reproduces %W, which to_char has no pattern for: Sunday 2023-01-01
// has doy 1 and dow 0, giving (1 + 6 - 6) / 7 = 0, week 00; the Monday after it gives (2 + 6 - 0)
// / 7 = 1, week 01.
constexpr char kPgStatisticsSql[] =
    "select to_char(t,'YYYY') as occyear, to_char(t,'YYYYMM') as occmonth,"
    "to_char(t,'YYYY') || lpad(((extract(doy from t)::int + 6 - (extract(dow from t)::int + 6) % 7) / 7)::text, 2, '0') "
    "as occweek, to_char(t,'YYYYMMDD') as occday, count(id) as totalnumber "
    "from (select id, operationdate::timestamp at time zone 'UTC' as t from chatlog where dr=0) c "
    "where to_char(t,'YYYY-MM-DD HH24:MI:SS') between ? and ? "
    "group by occyear,occmonth,occweek,occday order by occday";

Status GetDataChatLog(store::Pool& db, DataChatLog* data) {
  // The request body is bound into this same struct and may have brought records of its own.
  data->Records.clear();
  // 20240305 becomes 2024-03-05 00:00:00, the zero-padded form the queries produce, so comparing
  // as text follows time order.
  const std::string from = data->StartDate.substr(0, 4) + "-" + data->StartDate.substr(4, 2) + "-" +
                           data->StartDate.substr(6, 2) + " 00:00:00";
  const std::string to = data->EndDate.substr(0, 4) + "-" + data->EndDate.substr(4, 2) + "-" +
                         data->EndDate.substr(6, 2) + " 23:59:59";
  store::Conn conn;
  Status st = db.Acquire(&conn);
  // Declared after conn so that the statement is destroyed before the connection it was prepared
  // on.
  store::Stmt rows;
  if (st.ok()) st = conn.Prepare(conn.backend() == store::Backend::kPostgres ? kPgStatisticsSql : kStatisticsSql, &rows);
  if (!st.ok()) return log::Failed("DataChatLog.Get db.Query(dataImpSql) failed", st);
  rows.BindAll(from, to);
  for (;;) {
    bool more = false;
    st = rows.Step(&more);
    if (!st.ok()) return log::Failed("DataInRecordData.Get imRows.Scan failed", st);
    if (!more) break;
    // Source keeps its default, as the query has no such column. Days without questions yield no
    // row and so no record.
    ChatRecord rec;
    rec.OccYear = rows.Text(0);
    rec.OccMonth = rows.Text(1);
    rec.OccWeek = rows.Text(2);
    rec.OccDay = rows.Text(3);
    rec.TotalNumber = static_cast<int32_t>(rows.Int(4));
    data->Records.push_back(std::move(rec));
  }
  return Status::OK();
}

void GetDashboardDataHandler(const Services& svc, http::Context& c) {
  DashboardInfo info;
  const Status st = GetDashboardInfo(*svc.db, *svc.settings, *svc.client, svc.llm_model, &info);
  http::ResponseSuccess(c, st.status(), http::ToJson(info));
}

void GetDataChatLogHandler(store::Pool& db, http::Context& c) {
  DataChatLog data;
  http::BindResult bound = http::BindJSON(c.body(), &data);
  if (!bound.ok()) {
    log::Error("GetDataInRecordDataHandler invaid parms", {log::Err(bound.error)});
    // Only validation failures can name the fields at fault; other bind failures get the bare
    // code.
    if (bound.kind == http::BindResult::Kind::kValidation) {
      nlohmann::ordered_json msg = nlohmann::ordered_json::object();
      for (const auto& [k, v] : http::RemoveTopStruct(http::Translate(bound.failures))) msg[k] = v;
      http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(msg));
    } else {
      http::ResponseError(c, CodeInvalidParm);
    }
    return;
  }
  if (!IsDate8(data.StartDate) || !IsDate8(data.EndDate)) {
    http::ResponseError(c, CodeInvalidParm);
    return;
  }
  const Status st = GetDataChatLog(db, &data);
  http::ResponseSuccess(c, st.status(), http::ToJson(data));
}

}  // namespace tw::chat
