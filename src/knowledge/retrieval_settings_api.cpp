// POST /api/v1/rs/detail and /api/v1/rs/modify: the retrieval settings, behind the token check.
#include <utility>

#include "auth/middleware.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "knowledge/retrieval_settings.h"

namespace tw::knowledge {
namespace {

void GetRetrievalSettingsHandler(const RetrievalSettingsStore& settings, http::Context& c) {
  http::ResponseSuccess(c, StatusOK, http::ToJson(*settings.Snapshot()));
}

// Binds, checks every field (1001 with the field messages, nothing stored), saves. A save
// answers the saved settings with their new ts; a refused one the record as received.
void ModifyRetrievalSettingsHandler(RetrievalSettingsStore& settings, http::Context& c) {
  RetrievalSettings rec;
  if (!http::BindOrAnswer(c, "ModifyRetrievalSettingsHandler", &rec)) return;
  nlohmann::ordered_json refused = CheckRetrievalSettings(rec);
  if (!refused.empty()) {
    log::Error("ModifyRetrievalSettingsHandler invalid param", {log::Err(refused.dump())});
    http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(refused));
    return;
  }
  int32_t user = 0;
  if (!auth::CurrentUserOrAnswer(c, "ModifyRetrievalSettingsHandler getCurrentUser failed", &user,
                                 [&] { return http::ToJson(rec); })) {
    return;
  }
  RetrievalSettings saved;
  const Status st = settings.Modify(rec, user, &saved);
  http::ResponseSuccess(c, st.status(), http::ToJson(st.ok() ? saved : rec));
}

}  // namespace

void RegisterRetrievalSettingsRoutes(http::RouterGroup& v1, const auth::TokenCodec& tokens,
                                     RetrievalSettingsStore& settings) {
  http::RouterGroup rs = v1.Group("/rs", {auth::JWTAuthMiddleware(tokens)});
  rs.POST("/detail", [&settings](http::Context& c) { GetRetrievalSettingsHandler(settings, c); });
  rs.POST("/modify", [&settings](http::Context& c) { ModifyRetrievalSettingsHandler(settings, c); });
}

}  // namespace tw::knowledge
