// Handlers of the landing page.
#include "auth/middleware.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "landing/handlers.h"
#include "landing/landing.h"

namespace tw::landing {

void GetLandingPageInfoHandler(const App& app, http::Context& c) {
  LandingPageInfo info;
  ResStatus status = GetLandingPageInfo(*app.db, *app.persons, &info);
  http::ResponseSuccess(c, status, http::ToJson(info));
}

void ModifyLandingPageInfoHandler(const App& app, http::Context& c) {
  LandingPageInfo info;
  if (!http::BindOrAnswer(c, "ModifyLandingPageInfoHandler", &info)) return;
  int32_t current = 0;
  Status st = auth::GetCurrentUser(c, &current);
  if (!st.ok()) {
    log::Error("ModifyLandingPageInfoHandler getCurrentUser failed", {log::Err(st.message())});
    http::ResponseErrorWithMsg(c, CodeInternalError, http::ToJson(info));
    return;
  }
  info.ModifyUser.UserID = current;
  ResStatus status = Modify(*app.db, *app.persons, &info);
  http::ResponseSuccess(c, status, http::ToJson(info));
}

}  // namespace tw::landing
