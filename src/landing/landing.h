// The landing page texts: the record and its two data operations (SQL in landing_store.cpp).
//
// The table landingpage holds one row without an id; reads take the first row and a save finds
// it by the ts the client read (optimistic lock). The operations lease a connection from the
// pool they are given and may run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/person.h"
#include "core/record_json.h"
#include "core/result_codes.h"
#include "core/status.h"

namespace tw::landing {

struct LandingPageInfo {
  std::string SysNameDisp;
  std::string IntroText;
  int16_t DefaultFlag = 0;  // 1: the front end shows its own slogan; every save sets 0
  std::string ModifyDate;
  auth::Person ModifyUser;
  std::string Ts;

  static constexpr std::string_view kRecordName = "LandingPageInfo";
  template <class V>
  static void Fields(V& v) {
    v("sysnamedisp", &LandingPageInfo::SysNameDisp);
    v("introtext", &LandingPageInfo::IntroText);
    v("defaultflag", &LandingPageInfo::DefaultFlag);
    v("modifydate", &LandingPageInfo::ModifyDate);
    v("modifyuser", &LandingPageInfo::ModifyUser);
    v("ts", &LandingPageInfo::Ts);
  }
};

// Reads the row into *info, with the last editor's full summary. 90902 when the read fails (also
// for an empty table), 10100 when the last editor no longer exists; *info keeps what was read.
Status GetLandingPageInfo(store::Pool& db, store::ByteCache& persons, LandingPageInfo* info);

// Saves sysnamedisp and introtext as info->ModifyUser.UserID, where the row's ts still equals
// info->Ts; sets defaultflag 0. On success info holds the new modifydate, ts and the saver's
// summary. 10001 (info unchanged) when the row was saved by someone else since it was read.
Status Modify(store::Pool& db, store::ByteCache& persons, LandingPageInfo* info);

}  // namespace tw::landing
