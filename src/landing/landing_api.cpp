// Handlers of the landing page.
#include "auth/middleware.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "landing/handlers.h"
#include "landing/landing.h"

namespace tw::landing {

void GetLandingPageInfoHandler(const Services& s, http::Context& c) {
  LandingPageInfo info;
  // The status and the record go out together even when the read fails, so with a missing last
  // editor the answer still carries the texts and ts beside the failure code.
  const Status st = GetLandingPageInfo(*s.db, *s.persons, &info);
  http::ResponseSuccess(c, st.status(), http::ToJson(info));
}

void ModifyLandingPageInfoHandler(const Services& s, http::Context& c) {
  LandingPageInfo info;
  if (!http::BindOrAnswer(c, "ModifyLandingPageInfoHandler", &info)) return;
  int32_t current = 0;
  if (!auth::CurrentUserOrAnswer(c, "ModifyLandingPageInfoHandler getCurrentUser failed", &current,
                                 [&] { return http::ToJson(info); })) {
    return;
  }
  // The body is bound into the same record and may bring its own modifyuser, so the id is
  // overwritten here: the save is recorded under the current user, whatever the client sent.
  info.ModifyUser.UserID = current;
  const Status st = Modify(*s.db, *s.persons, &info);
  http::ResponseSuccess(c, st.status(), http::ToJson(info));
}

}  // namespace tw::landing
