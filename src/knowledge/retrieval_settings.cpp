#include "knowledge/retrieval_settings.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "knowledge/retriever.h"
#include "store/change_feed.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

// Our own table beside the seed's: one row (id 1), created with its defaults at the first start
// that finds it missing. `ts` keeps milliseconds, so two saves within one second still give two
// versions. The text of that time and the column types are the dialect's (NOW_MS and the types
// in the SQLite form below; PostgreSQL's in kPgTableSql).
constexpr char kTableSql[] =
    "create table if not exists retrievalparams (\n"
    "\tid integer not null primary key,\n"
    "\tmode varchar(16) not null default 'vector',\n"
    "\tminrelevance float not null default 0,\n"
    "\tnoanswer text not null default '知识库中没有找到与问题相关的内容。',\n"
    "\thistoryturns int not null default 0,\n"
    "\tmodify_time timestamp with time zone default current_timestamp,\n"
    "\tmodifyuserid int not null default 0,\n"
    "\tts text not null default (strftime('%Y-%m-%d %H:%M:%f','now'))\n"
    ");\n"
    "insert into retrievalparams(id) select 1 where not exists (select 1 from retrievalparams);";
constexpr char kPgTableSql[] =
    "create table if not exists retrievalparams (\n"
    "\tid integer not null primary key,\n"
    "\tmode text not null default 'vector',\n"
    "\tminrelevance float not null default 0,\n"
    "\tnoanswer text not null default '知识库中没有找到与问题相关的内容。',\n"
    "\thistoryturns int not null default 0,\n"
    "\tmodify_time text default current_timestamp,\n"
    "\tmodifyuserid int not null default 0,\n"
    "\tts text not null default (to_char(clock_timestamp() at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'))\n"
    ");\n"
    "insert into retrievalparams(id) select 1 where not exists (select 1 from retrievalparams);";

constexpr char kReadSql[] =
    "select mode,minrelevance,noanswer,historyturns,modify_time,modifyuserid,ts from retrievalparams where id=1";

constexpr char kModifySql[] =
    "update retrievalparams set mode=?,minrelevance=?,noanswer=?,historyturns=?,modifyuserid=?,"
    "modify_time=current_timestamp,ts=strftime('%Y-%m-%d %H:%M:%f','now') where id=1 and ts=? "
    "returning modify_time,ts,modifyuserid";
constexpr char kPgModifySql[] =
    "update retrievalparams set mode=?,minrelevance=?,noanswer=?,historyturns=?,modifyuserid=?,"
    "modify_time=current_timestamp,ts=to_char(clock_timestamp() at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') "
    "where id=1 and ts=? returning modify_time,ts,modifyuserid";

bool Blank(std::string_view text) {
  for (const char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
  }
  return true;
}

size_t CountChars(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) utf8::DecodeNext(text, &i);
  return n;
}

}  // namespace

nlohmann::ordered_json CheckRetrievalSettings(const RetrievalSettings& rec) {
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  RetrievalMode mode;
  if (!ParseRetrievalMode(rec.Mode, &mode)) msg["mode"] = kMsgBadMode;
  if (!(rec.MinRelevance >= 0 && rec.MinRelevance <= 1)) msg["minrelevance"] = kMsgBadMinRelevance;
  if (Blank(rec.NoAnswer)) {
    msg["noanswer"] = kMsgNoAnswerEmpty;
  } else if (CountChars(rec.NoAnswer) > kMaxNoAnswerChars) {
    msg["noanswer"] = kMsgNoAnswerLong;
  }
  if (rec.HistoryTurns < 0 || rec.HistoryTurns > kMaxHistoryTurns) msg["historyturns"] = kMsgBadHistoryTurns;
  return msg;
}

RetrievalSettingsStore::RetrievalSettingsStore(store::Pool& db)
    : db_(db), current_(std::make_shared<const RetrievalSettings>()) {}

std::shared_ptr<const RetrievalSettings> RetrievalSettingsStore::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void RetrievalSettingsStore::Publish(std::shared_ptr<const RetrievalSettings> fresh) {
  // A question takes the pointer under the same lock, so it sees the old record or the new
  // one whole.
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(fresh);
}

Status RetrievalSettingsStore::Load() {
  constexpr std::string_view kFailed = "InitRetrievalSettings failed";
  auto fresh = std::make_shared<RetrievalSettings>();
  {
    store::Conn conn;
    Status st = db_.Acquire(&conn);
    if (st.ok() && !table_ready_.load()) {
      st = store::EnsureSchema(conn, conn.backend() == store::Backend::kPostgres ? kPgTableSql : kTableSql);
      table_ready_.store(st.ok());
    }
    store::Stmt row;
    bool found = false;
    if (st.ok()) st = conn.QueryRow(kReadSql, &row, &found);
    if (st.ok() && !found) st = Status::Error("sql: no rows in result set");
    if (!st.ok()) return log::Failed(kFailed, st);
    fresh->Mode = row.Text(0);
    fresh->MinRelevance = row.Double(1);
    fresh->NoAnswer = row.Text(2);
    fresh->HistoryTurns = static_cast<int32_t>(row.Int(3));
    fresh->ModifyDate = row.Text(4);
    fresh->ModifyUser.UserID = static_cast<int32_t>(row.Int(5));
    fresh->Ts = row.Text(6);
  }
  // A row changed behind the server's back with a value out of range: the defaults answer
  // questions (with the row's version, so the settings page can save over it) and a WARN names it.
  if (const nlohmann::ordered_json bad = CheckRetrievalSettings(*fresh); !bad.empty()) {
    log::Warn("InitRetrievalSettings retrievalparams holds a bad value, the defaults are in force:",
              {log::Err(bad.dump())});
    auto defaults = std::make_shared<RetrievalSettings>();
    defaults->ModifyDate = std::move(fresh->ModifyDate);
    defaults->ModifyUser = fresh->ModifyUser;
    defaults->Ts = std::move(fresh->Ts);
    fresh = std::move(defaults);
  }
  Publish(std::move(fresh));
  return Status::OK();
}

Status RetrievalSettingsStore::Modify(const RetrievalSettings& rec, int32_t user_id, RetrievalSettings* saved) {
  bool found = false;
  store::RowStamp stamp;
  const char* sql = db_.options().backend == store::Backend::kPostgres ? kPgModifySql : kModifySql;
  const Status st = db_.UpdateStamped(sql, &found, &stamp, rec.Mode, rec.MinRelevance, rec.NoAnswer,
                                      rec.HistoryTurns, user_id, rec.Ts);
  if (!st.ok()) return log::Failed("RetrievalSettings.Modify db.Exec failed", st);
  if (!found) return Status::Refused(StatusOtherEdit);
  if (changes_ != nullptr) {
    // The update committed on its own: the notice follows it. The save stands either way; a lost
    // notice leaves the other servers on the old settings.
    store::Conn conn;
    Status sent = db_.Acquire(&conn);
    if (sent.ok()) sent = store::Announce(changes_, conn, "retrieval");
    if (!sent.ok()) log::Warn("RetrievalSettings.Modify announce failed", {log::Err(sent.message())});
  }
  auto fresh = std::make_shared<RetrievalSettings>(rec);
  fresh->ModifyDate = std::move(stamp.modify_date);
  fresh->Ts = std::move(stamp.ts);
  fresh->ModifyUser = auth::Person{};
  fresh->ModifyUser.UserID = stamp.modifier;
  if (saved != nullptr) *saved = *fresh;
  Publish(std::move(fresh));
  return Status::OK();
}

const char* RetrievalSettingsTableSql(bool postgres) { return postgres ? kPgTableSql : kTableSql; }

}  // namespace tw::knowledge
