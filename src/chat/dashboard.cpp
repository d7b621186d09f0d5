#include "chat/dashboard.h"

#include <utility>

#include "chat/ds_client.h"
#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::chat {
namespace {

ResStatus DbFail(std::string_view message, const Status& st) {
  log::Error(message, {log::Err(st.message())});
  return StatusInternalError;
}

// The balance call; fills info->DeepSeekBalance when the provider answers 200.
ResStatus AskBalance(const ChatServices& svc, const DsStatus& settings, DashboardInfo* info) {
  DsRequest req;
  req.method = "GET";
  req.url = settings.Url + "/user/balance";
  if (Status st = DsClient::ParseUrl(req.url); !st.ok()) {
    log::Error("DashboardInfo.Get http.NewRequest failed:", {log::Err(st.message())});
    return StatusInternalError;
  }
  req.headers = {"Accept: application/json", "Authorization: Bearer " + settings.ApiKey};
  req.time_limit = kBalanceTimeLimit;
  std::string body;
  bool too_long = false;
  DsAnswer answer;
  answer.on_response = [](int status) { return status == 200; };
  answer.on_body = [&body, &too_long](std::string_view piece) {
    if (body.size() + piece.size() > kMaxBalanceBytes) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  const DsResult result = svc.client->Do(req, answer);
  if (!result.responded) {
    log::Error("DashboardInfo.Get dsClient.Do failed:", {log::Err(result.error.message())});
    return StatusDsAPIError;
  }
  if (result.status != 200) {
    log::Error("DashboardInfo.Get DeepSeek API response error:", {log::Int("code:", result.status)});
    return DsErrResStatus(result.status);
  }
  if (too_long) {
    log::Error("DashboardInfo.Get  io.ReadAll(res.Body) failed:",
               {log::Err("balance answer longer than " + std::to_string(kMaxBalanceBytes) + " bytes")});
    return StatusInternalError;
  }
  if (!result.error.ok()) {
    log::Error("DashboardInfo.Get  io.ReadAll(res.Body) failed:", {log::Err(result.error.message())});
    return StatusInternalError;
  }
  DeepSeekBalanceResp balance = info->DeepSeekBalance;
  http::BindResult bound = http::BindJSON(body, &balance);
  if (!bound.ok()) {
    log::Error("DashboardInfo.Get  json.Unmarshal failed:", {log::Err(bound.error)});
    return StatusInternalError;
  }
  info->DeepSeekBalance = std::move(balance);
  return StatusOK;
}

}  // namespace

ResStatus GetDashboardInfo(const ChatServices& svc, DashboardInfo* info) {
  *info = DashboardInfo{};
  {
    store::Conn conn;
    Status st = svc.db->Acquire(&conn);
    int64_t count = 0;
    if (st.ok()) st = conn.QueryInt("select count(id) from knowledge_h where dr=0", &count);
    if (!st.ok()) return DbFail("DashboardInfo.Get db.QueryRow knowledge number failed:", st);
    info->KnNumbers = static_cast<int32_t>(count);
    if (count > 0) {
      int64_t chars = 0;
      st = conn.QueryInt("select coalesce(sum(length(txtcontent)),0) from knowledge_h where dr=0", &chars);
      if (!st.ok()) return DbFail("DashboardInfo.Get db.QueryRow word number failed:", st);
      info->KnWordsNumber = static_cast<int32_t>(chars);
    }
  }
  const std::shared_ptr<const DsStatus> settings = svc.settings->Snapshot();
  if (settings->ApiKey.empty()) return StatusOK;
  // A local OpenAI-compatible server has no account balance to ask for.
  if (!svc.llm_model.starts_with("deepseek")) return StatusOK;
  return AskBalance(svc, *settings, info);
}

bool IsDate8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

ResStatus GetDataChatLog(store::Pool& db, DataChatLog* data) {
  data->Records.clear();
  const std::string from = data->StartDate.substr(0, 4) + "-" + data->StartDate.substr(4, 2) + "-" +
                           data->StartDate.substr(6, 2) + " 00:00:00";
  const std::string to = data->EndDate.substr(0, 4) + "-" + data->EndDate.substr(4, 2) + "-" +
                         data->EndDate.substr(6, 2) + " 23:59:59";
  store::Conn conn;
  Status st = db.Acquire(&conn);
  store::Stmt rows;
  if (st.ok()) {
    st = conn.Prepare(
        "select strftime('%Y',operationdate,'localtime') as occyear,"
        "strftime('%Y%m',operationdate,'localtime') as occmonth,"
        "strftime('%Y%W',operationdate,'localtime') as occweek,"
        "strftime('%Y%m%d',operationdate,'localtime') as occday,count(id) as totalnumber "
        "from chatlog where dr=0 and datetime(operationdate,'localtime') between ? and ? "
        "group by occyear,occmonth,occweek,occday order by occday",
        &rows);
  }
  if (!st.ok()) return DbFail("DataChatLog.Get db.Query(dataImpSql) failed", st);
  rows.BindAll(from, to);
  for (;;) {
    bool more = false;
    st = rows.Step(&more);
    if (!st.ok()) return DbFail("DataInRecordData.Get imRows.Scan failed", st);
    if (!more) break;
    ChatRecord rec;
    rec.OccYear = rows.Text(0);
    rec.OccMonth = rows.Text(1);
    rec.OccWeek = rows.Text(2);
    rec.OccDay = rows.Text(3);
    rec.TotalNumber = static_cast<int32_t>(rows.Int(4));
    data->Records.push_back(std::move(rec));
  }
  return StatusOK;
}

void GetDashboardDataHandler(const ChatServices& svc, http::Context& c) {
  DashboardInfo info;
  const ResStatus status = GetDashboardInfo(svc, &info);
  http::ResponseSuccess(c, status, http::ToJson(info));
}

void GetDataChatLogHandler(const ChatServices& svc, http::Context& c) {
  DataChatLog data;
  http::BindResult bound = http::BindJSON(c.body(), &data);
  if (!bound.ok()) {
    log::Error("GetDataInRecordDataHandler invaid parms", {log::Err(bound.error)});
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
  const ResStatus status = GetDataChatLog(*svc.db, &data);
  http::ResponseSuccess(c, status, http::ToJson(data));
}

}  // namespace tw::chat
