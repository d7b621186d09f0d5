// Start-up of the provider settings and client, and the routes of question answering: the
// question stream (/chat/qa, public), a source's text (/chat/source, public for the sources just
// given), the dashboard (/da/data, /da/dcd) and the provider settings (/ds/detail, /ds/modify),
// the last two groups behind the token check.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "chat/ds_client.h"
#include "chat/ds_settings.h"
#include "chat/provider_address.h"
#include "core/status.h"
#include "http/router.h"

namespace tw { class Foreground; }
namespace tw::store { class Pool; }
namespace tw::auth { class TokenCodec; }
namespace tw::knowledge {
class Retriever;
class RetrievalSettingsStore;
class SectionSource;
}  // namespace tw::knowledge

namespace tw::chat {

class QaAdmission;
class ChatLogWriter;
class SourceLedger;

// What the routes of question answering use; main builds each service and keeps it alive while
// serving. Non-owning; handlers copy the struct.
struct Services {
  store::Pool* db = nullptr;                          // the dashboard's figures, the chat statistics
  DsSettings* settings = nullptr;                     // the provider settings in force
  ProviderClient* client = nullptr;                   // every provider call
  QaAdmission* admission = nullptr;                   // questions in flight and per address; null admits all
  ChatLogWriter* log_writer = nullptr;                // the single writer of chat log rows
  const knowledge::Retriever* retriever = nullptr;    // question -> context
  const SelfAddress* self = nullptr;                  // addresses a provider address must not lead to
  std::string_view llm_model;                         // `model` sent to the provider
  int64_t max_question_chars = 0;                     // longest question in code points; 0: no limit
  const auth::TokenCodec* tokens = nullptr;           // the token check of /da, /ds and /chat/source
  // Mode, minimum relevance, "not found" text and history turns; null: the defaults.
  const knowledge::RetrievalSettingsStore* retrieval_settings = nullptr;
  // The sources given lately, which /chat/source opens without a token; null: none remembered.
  SourceLedger* sources = nullptr;
  const knowledge::SectionSource* sections = nullptr;  // a source's text with its neighbours
  // Marks each answer from its start to its first event, so background work steps aside; null:
  // no marks.
  Foreground* foreground = nullptr;
};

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
void GetCurrentDsStatusHandler(const DsSettings& settings, http::Context& c);
void ModifyDsStatusHandler(DsSettings& settings, const SelfAddress& self, http::Context& c);

// POST /api/v1/chat/source {"hid","serialnumber"} (public): the section with its previous and
// next section, as {"hid","name","sections":[{"serialnumber","sectiontxt"}...]}. A caller with a
// valid token may open any section; anyone else only one svc.sources remembers, else status
// 12602 ("来源已过期,请重新提问"). No such live section: 90904. A body that does not bind: 1001.
void GetChatSourceHandler(const Services& svc, http::Context& c);

// Registers /chat/qa, /chat/source, /da/data, /da/dcd, /ds/detail and /ds/modify under v1 in
// this order. REQUIRES: every service of svc but admission, retrieval_settings and sources is
// set and outlives the router.
void RegisterChatRoutes(http::RouterGroup& v1, const Services& svc);

}  // namespace tw::chat
