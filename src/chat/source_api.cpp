// POST /api/v1/chat/source: a source's text with its neighbours, for the reader of an answer.
#include <string_view>

#include "auth/middleware.h"
#include "auth/token.h"
#include "chat/routes.h"
#include "chat/source_ledger.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "knowledge/source_sections.h"

namespace tw::chat {
namespace {

struct SourceParams {
  int32_t HID = 0;
  int32_t SerialNumber = 0;
  static constexpr std::string_view kRecordName = "SourceParams";
  template <class V>
  static void Fields(V& v) {
    v("hid", &SourceParams::HID, record::kRequired);
    v("serialnumber", &SourceParams::SerialNumber);
  }
};

}  // namespace

void GetChatSourceHandler(const Services& svc, http::Context& c) {
  SourceParams p;
  if (!http::BindOrAnswer(c, "GetChatSourceHandler", &p)) return;
  // Without a token only a source given lately opens (source_ledger.h says why).
  const bool signed_in = auth::BearerTokenValid(*svc.tokens, c.Header("Authorization"));
  if (!signed_in && (svc.sources == nullptr || !svc.sources->Knows(p.HID, p.SerialNumber))) {
    http::ResponseSuccess(c, StatusSourceGone, nullptr);
    return;
  }
  knowledge::SourceSections found;
  const Status st = svc.sections->Neighbourhood(p.HID, p.SerialNumber, &found);
  http::ResponseSuccess(c, st.status(), st.ok() ? http::ToJson(found) : nlohmann::ordered_json());
}

}  // namespace tw::chat
