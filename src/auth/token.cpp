/*
 * Issues and checks JWTs signed with an HMAC under one shared key. Signing encodes header and
 * payload as base64url, joins them with a dot and appends the MAC of that text. Parsing splits the
 * token, reads the claims into a local, verifies the MAC over the received text and then compares
 * the time claims with the clock. The caller's claims are written only after all of this succeeds.
 * Both directions share the digest table, the key and the injected clock.
 */
#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "auth/base64.h"
#include "core/log.h"

namespace tw::auth {
namespace {

using ordered_json = nlohmann::ordered_json;

// The list of accepted algorithms for both signing and parsing. Names are case-sensitive, and any
// other, "none" included, yields null, which both callers refuse.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

bool Hmac(const EVP_MD* md, std::string_view key, std::string_view data, std::string* mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() with a zero-length key needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_ptr, int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return false;
  }
  mac->assign(reinterpret_cast<char*>(out), len);
  return true;
}

// Reads a NumericDate: a JSON number of seconds (fractions dropped) or null.
bool ReadDate(const nlohmann::json& v, int64_t* out) {
  // Null leaves *out at the default set by ReadClaims and is recorded there as absent.
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    // is_number_integer is also true for unsigned values; without this check 9223372036854775808
    // would turn into a negative time.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside the int64 range is undefined, so the bounds stop just short of
    // 2^63. A value such as 1500.9 becomes 1500.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
    *out = int64_t(std::trunc(d));
    return true;
  }
  return false;
}

bool ReadString(const nlohmann::json& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// Which time claims the payload carried (a present 0 still counts as present).
struct DatePresence {
  bool exp = false, iat = false, nbf = false;
};

// Walks the members once; claims not named here are ignored, and a known claim of the wrong type
// fails the whole payload. *c may then be partly filled, so callers should pass a scratch object.
Status ReadClaims(const nlohmann::json& p, MyClaims* c, DatePresence* present) {
  if (!p.is_object()) return Status::Error("token payload is not a JSON object");
  *c = MyClaims{};
  for (auto it = p.begin(); it != p.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    bool ok = true;
    if (k == "userid") {
      if (v.is_null()) continue;
      // A fractional form such as 5.0 is a float to the JSON library and is refused.
      if (!v.is_number_integer()) {
        ok = false;
      } else if (v.is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned, so 2147483647 passes here and
        // 2147483648 fails; negative values take the signed branch below.
        ok = v.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
        if (ok) c->userid = int32_t(v.get<uint64_t>());
      } else {
        int64_t n = v.get<int64_t>();
        ok = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
        if (ok) c->userid = int32_t(n);
      }
    } else if (k == "usercode") {
      ok = ReadString(v, &c->usercode);
    } else if (k == "aud") {
      // The claim may be one string or an array of strings, so "x" and ["x"] give the same list;
      // null leaves it empty.
      if (v.is_string()) {
        c->aud.push_back(v.get<std::string>());
      } else if (v.is_array()) {
        for (const auto& a : v) {
          if (!a.is_string()) { ok = false; break; }
          c->aud.push_back(a.get<std::string>());
        }
      } else {
        ok = v.is_null();
      }
    } else if (k == "exp") {
      ok = ReadDate(v, &c->exp);
      present->exp = !v.is_null();
    } else if (k == "iat") {
      ok = ReadDate(v, &c->iat);
      present->iat = !v.is_null();
    } else if (k == "nbf") {
      ok = ReadDate(v, &c->nbf);
      present->nbf = !v.is_null();
    } else if (k == "jti") {
      ok = ReadString(v, &c->jti);
    } else if (k == "iss") {
      ok = ReadString(v, &c->iss);
    } else if (k == "sub") {
      ok = ReadString(v, &c->sub);
    }
    if (!ok) return Status::Error("token claim \"" + k + "\" has the wrong type");
  }
  return Status::OK();
}

}  // namespace

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TokenCodec::TokenCodec(std::string key, UnixClock clock) : key_(std::move(key)), clock_(std::move(clock)) {}

// `alg` only selects the digest and is not compared with header_json. The caller must name the
// same algorithm in both, or ParseToken will choose a different digest and reject the token.
Status TokenCodec::SignRaw(std::string_view header_json, std::string_view payload_json,
                           std::string_view alg, std::string* token) const {
  const EVP_MD* md = DigestFor(alg);
  if (md == nullptr) return Status::Error("unsupported signing algorithm");
  std::string signing_input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(payload_json);
  std::string mac;
  if (!Hmac(md, key_, signing_input, &mac)) return Status::Error("HMAC failed");
  *token = signing_input + "." + Base64UrlEncode(mac);
  return Status::OK();
}

Status TokenCodec::GenToken(int32_t user_id, std::string_view user_code, std::string_view token_id,
                            std::string* token, int64_t* expires_at) const {
  // The clock is read once, so the expiry reported to the caller equals the one inside the token.
  int64_t exp = clock_() + kTokenLifetimeSeconds;
  // The ordered variant keeps members in insertion order, so the payload text follows the
  // assignments below.
  ordered_json payload;
  payload["userid"] = user_id;
  payload["usercode"] = std::string(user_code);
  payload["exp"] = exp;
  // Without an identifier the claim is left out rather than written as an empty string.
  if (!token_id.empty()) payload["jti"] = std::string(token_id);
  payload["iss"] = std::string(kTokenIssuer);
  ordered_json header;
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  // Invalid UTF-8 in a user code is replaced rather than aborting the login.
  std::string payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Status st = SignRaw(header.dump(), payload_text, "HS256", token);
  if (!st.ok()) {
    log::Error("GenToken sign token failed", {log::Err(st.message())});
    return st;
  }
  *expires_at = exp;
  return Status::OK();
}

Status TokenCodec::ParseToken(std::string_view token, MyClaims* claims) const {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Status::Error("token is malformed");
  size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required: "h.p.s" has them at 1 and 3 and splits into "h", "p" and "s",
  // while a third dot is malformed.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Status::Error("token is malformed");
  }
  std::string_view header_b64 = token.substr(0, dot1);
  std::string_view payload_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_b64 = token.substr(dot2 + 1);
  auto header_text = Base64UrlDecode(header_b64);
  auto payload_text = Base64UrlDecode(payload_b64);
  auto sig = Base64UrlDecode(sig_b64);
  if (!header_text || !payload_text || !sig) return Status::Error("token part is not base64url");

  // With exceptions switched off, a syntax error gives a discarded value, which is tested below.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  nlohmann::json payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return Status::Error("token header is not a JSON object");
  if (payload.is_discarded()) return Status::Error("token payload is not JSON");
  MyClaims parsed;
  DatePresence present;
  // The claims are read before the signature is verified, so they must stay in `parsed` until the
  // checks below have passed.
  Status st = ReadClaims(payload, &parsed, &present);
  if (!st.ok()) return st;

  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) return Status::Error("token names no algorithm");
  const EVP_MD* md = DigestFor(alg_it->get<std::string>());
  if (md == nullptr) return Status::Error("token algorithm is not accepted");
  std::string mac;
  // The MAC covers the encoded header and payload exactly as received. Serialising the JSON again
  // could change member order or spacing and break a valid signature.
  if (!Hmac(md, key_, token.substr(0, dot2), &mac)) return Status::Error("HMAC failed");
  // The lengths must be compared first because CRYPTO_memcmp reads mac.size() bytes from both
  // sides. It takes the same time wherever the bytes differ, unlike memcmp.
  if (mac.size() != sig->size() || CRYPTO_memcmp(mac.data(), sig->data(), mac.size()) != 0) {
    return Status::Error("token signature is invalid");
  }

  // One reading serves all three checks, and there is no leeway. A token with exp 1000 passes at
  // 1000 and fails at 1001, and iat or nbf equal to now passes. An absent claim is not checked,
  // while an exp of 0 counts as present and has expired.
  int64_t now = clock_();
  if (present.exp && parsed.exp < now) return Status::Error("token is expired");
  if (present.iat && parsed.iat > now) return Status::Error("token used before issued");
  if (present.nbf && parsed.nbf > now) return Status::Error("token is not valid yet");
  *claims = std::move(parsed);
  return Status::OK();
}

}  // namespace tw::auth
