/*
 * Binds the question, dashboard and settings endpoints to their handlers and answers the settings
 * requests itself. InitDsClient must have filled the owner before the settings routes can serve.
 * Settings leave here only through Masked, so responses carry the key in its masked form. A change
 * passes through binding, CheckDsSave and the user lookup before DsSettings::Modify is called.
 */
#include "chat/routes.h"

#include <utility>

#include "auth/middleware.h"
#include "chat/chat_stream.h"
#include "chat/dashboard.h"
#include "core/log.h"
#include "http/envelope.h"

namespace tw::chat {
namespace {

// Takes the record by value, so masking does not touch the caller's key.
nlohmann::ordered_json Masked(DsStatus rec) {
  rec.ApiKey = MaskKey(rec.ApiKey);
  return http::ToJson(rec);
}

}  // namespace

Status InitDsClient(int64_t timeout_seconds, store::Pool& db, std::string_view signing_key, DsOwner* out) {
  auto client = std::make_unique<DsClient>(timeout_seconds);
  auto settings = std::make_unique<DsSettings>(db, signing_key);
  // Both objects stay local until Load succeeds, so a failed start leaves *out as it was.
  if (Status st = settings->Load(); !st.ok()) return st;
  out->client = std::move(client);
  out->settings = std::move(settings);
  log::Info("InitDsClient success ...");
  return Status::OK();
}

void GetCurrentDsStatusHandler(const DsSettings& settings, http::Context& c) {
  http::ResponseSuccess(c, StatusOK, Masked(*settings.Snapshot()));
}

void ModifyDsStatusHandler(DsSettings& settings, const SelfAddress& self, http::Context& c) {
  DsStatus rec;
  if (!http::BindOrAnswer(c, "ModifyDsStatusHandler", &rec)) return;
  // The comparison uses the settings in force at this moment and runs before anything is changed;
  // an empty object means no objection.
  nlohmann::ordered_json refused = CheckDsSave(rec, *settings.Snapshot(), self);
  if (!refused.empty()) {
    log::Error("ModifyDsStatusHandler invalid param", {log::Err(refused.dump())});
    http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(refused));
    return;
  }
  int32_t user = 0;
  // The lambda hands over the submitted record with its key masked, and builds it only if it is
  // called.
  if (!auth::CurrentUserOrAnswer(c, "ModifyDsStatusHandler getCurrentUser failed", &user,
                                 [&] { return Masked(rec); })) {
    return;
  }
  const Status st = settings.Modify(rec, user);
  // The status of Modify goes into the answer, so a failed save passes through this call too. rec
  // is moved from here and must not be used afterwards.
  http::ResponseSuccess(c, st.status(), Masked(std::move(rec)));
}

void RegisterChatRoutes(http::RouterGroup& v1, const Services& svc) {
  // One check is built and shared by the /da and /ds groups; the /chat group is created without
  // it.
  const http::Handler token_check = auth::JWTAuthMiddleware(*svc.tokens);

  http::RouterGroup chat = v1.Group("/chat");
  chat.POST("/qa", [svc](http::Context& c) { ChatHandler(svc, c); });
  chat.POST("/source", [svc](http::Context& c) { GetChatSourceHandler(svc, c); });

  http::RouterGroup da = v1.Group("/da", {token_check});
  da.POST("/data", [svc](http::Context& c) { GetDashboardDataHandler(svc, c); });
  da.POST("/dcd", [db = svc.db](http::Context& c) { GetDataChatLogHandler(*db, c); });

  http::RouterGroup ds = v1.Group("/ds", {token_check});
  ds.POST("/detail", [settings = svc.settings](http::Context& c) { GetCurrentDsStatusHandler(*settings, c); });
  // Only the two pointers are copied into the handler and they are followed on each request, so a
  // null here would show up at the first call, not at registration.
  ds.POST("/modify", [settings = svc.settings, self = svc.self](http::Context& c) {
    ModifyDsStatusHandler(*settings, *self, c);
  });
}

}  // namespace tw::chat
