// SQL of the landing page row.
#include "landing/landing.h"

#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::landing {
namespace {

// Replaces the editor's id by the full summary when there is an editor.
Status FillEditor(store::Pool& db, store::ByteCache& persons, LandingPageInfo* info) {
  // An id of 0 or below means no editor: the lookup is skipped and the result is OK.
  if (info->ModifyUser.UserID <= 0) return Status::OK();
  return auth::GetPersonInfoByID(db, persons, &info->ModifyUser);
}

}  // namespace

Status GetLandingPageInfo(store::Pool& db, store::ByteCache& persons, LandingPageInfo* info) {
  {
    // The inner block ends the lifetime of the statement and then of the connection before
    // FillEditor is handed the pool, so this call does not keep one connection while the person
    // lookup may need another.
    store::Conn conn;
    store::Stmt row;
    bool found = false;
    Status st = db.QueryRow(
        &conn, "select sysnamedisp,introtext,defaultflag,modify_time,modifyuserid,ts from landingpage limit 1",
        &row, &found);
    // An empty table comes back as ok with found false; making it an error here sends it down the
    // same logged path as a failed query.
    if (st.ok() && !found) st = Status::Error("sql: no rows in result set");
    if (!st.ok()) return log::Failed("GetLandingPageInfo db.QueryRow failed ", st);
    info->SysNameDisp = row.Text(0);
    info->IntroText = row.Text(1);
    info->DefaultFlag = int16_t(row.Int(2));
    info->ModifyDate = row.Text(3);
    info->ModifyUser.UserID = int32_t(row.Int(4));
    info->Ts = row.Text(5);
  }
  return FillEditor(db, persons, info);
}

Status Modify(store::Pool& db, store::ByteCache& persons, LandingPageInfo* info) {
  bool found = false;
  store::RowStamp stamp;
  // The ts comparison and the write are one statement, so no other save can slip in between them,
  // and the returning clause delivers the new stamp without a second read.
  const Status st = db.UpdateStamped(
      "update landingpage set sysnamedisp=?,introtext=?,defaultflag=0,modifyuserid=?,"
      "modify_time=current_timestamp,ts=current_timestamp where ts=? returning modify_time,ts,modifyuserid",
      &found, &stamp, info->SysNameDisp, info->IntroText, info->ModifyUser.UserID, info->Ts);
  if (!st.ok()) return log::Failed("LandingPageInfo.Modify db.QueryRow failed", st);
  // No row carried the given ts. Returning before the assignments below leaves the caller's texts
  // and old ts as they were.
  if (!found) return Status::Refused(StatusOtherEdit);
  info->ModifyDate = std::move(stamp.modify_date);
  info->Ts = std::move(stamp.ts);
  // Starting from an empty Person drops any editor details the client sent; only the id the row
  // now holds goes into the lookup.
  info->ModifyUser = auth::Person{};
  info->ModifyUser.UserID = stamp.modifier;
  return FillEditor(db, persons, info);
}

}  // namespace tw::landing
