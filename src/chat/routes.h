// Start-up of the provider settings and client, and the routes of question answering: the
// question stream (/chat/qa, public), the dashboard (/da/data, /da/dcd) and the provider
// settings (/ds/detail, /ds/modify), the last two groups behind the token check.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "chat/chat_stream.h"
#include "chat/ds_client.h"
#include "chat/ds_settings.h"
#include "chat/provider_address.h"
#include "core/status.h"
#include "http/router.h"

namespace tw::chat {

// The provider client and settings that main owns while the server runs.
struct DsOwner {
  std::unique_ptr<DsClient> client;
  std::unique_ptr<DsSettings> settings;
};

// Builds the provider client with the overall limit timeout_seconds (0 = none) and loads the
// settings row (its key unsealed with a key derived from signing_key). On failure the error
// is returned (the read failure is logged as "InitDsClient db.QueryRow failed"); on success
// logs "InitDsClient success ...".
Status InitDsClient(int64_t timeout_seconds, store::Pool& db, std::string_view signing_key, DsOwner* out);

// POST /api/v1/ds/detail and /api/v1/ds/modify (token). A save whose url points at this
// server, or changes the url while the key field holds the masked key, is answered with 1001
// and the field messages of CheckDsSave (provider_address.h); nothing is changed.
void GetCurrentDsStatusHandler(DsSettings& settings, http::Context& c);
void ModifyDsStatusHandler(DsSettings& settings, const SelfAddress& self, http::Context& c);

// Registers /chat/qa, /da/data, /da/dcd, /ds/detail and /ds/modify under v1 in this order. The
// token check uses app.tokens. svc must outlive the router.
void RegisterChatRoutes(http::RouterGroup& v1, const App& app, const ChatServices& svc);

}  // namespace tw::chat
