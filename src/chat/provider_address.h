// Checks of a provider address before it is saved, and the hop header that marks the requests of
// our own provider client.
//
// An address that leads back to this server makes every question ask itself again, without end,
// until every worker waits on another; and an address changed while the key field still holds
// the masked key would send the stored key to whatever host the new address names. Both are
// refused on save. The hop header is the second guard: a question that carries it came from a
// provider client of this program and is refused without a provider call.
//
// Pure functions apart from the name lookup of PointsAtSelf; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/ds_settings.h"

namespace tw::chat {

// Sent on every request to the provider; a question carrying it is refused with HTTP 508.
inline constexpr std::string_view kHopHeader = "X-Tidewell-Hop";
inline constexpr std::string_view kHopHeaderLine = "X-Tidewell-Hop: 1";

// Field messages of refused saves.
inline constexpr std::string_view kMsgKeyForNewUrl = "修改服务地址时请重新输入API Key";
inline constexpr std::string_view kMsgUrlIsSelf = "服务地址不能指向本服务器";

// What this server answers on: its port and the machine's own addresses.
struct SelfAddress {
  int port = 0;  // 0: the self check is off
  // The machine's addresses as raw bytes (4 or 16), as platform::GetLocalIPs gives them; asked
  // at every check, since interfaces come and go.
  std::function<std::vector<std::string>()> local_ips;
};

// True when url names this server: its port (explicit, or 80 / 443 by its scheme) is self.port
// and its host is a loopback name (localhost, *.localhost), an address of the loopback or
// unspecified ranges (any form the system's resolver reads: 127.1, 2130706433, [::1], 0.0.0.0),
// one of self.local_ips, or a name that resolves to one of these. Names are looked up only when
// the port matches. An address that does not parse is not self (asking it fails anyway).
bool PointsAtSelf(const std::string& url, const SelfAddress& self);

// The field messages that refuse saving rec over the settings in force (an empty object when
// the save may go ahead): "apikey" when the url changes while the key field holds the masked
// form of a stored key, "url" when the new url points at this server.
nlohmann::ordered_json CheckDsSave(const DsStatus& rec, const DsStatus& current, const SelfAddress& self);

}  // namespace tw::chat
