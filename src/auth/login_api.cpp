// Handlers of login, logout and the public key.
#include <string>

#include "auth/middleware.h"
#include "auth/guess_throttle.h"
#include "auth/handlers.h"
#include "auth/login.h"
#include "auth/password.h"
#include "auth/rsa_key.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/conn_stream.h"
#include "http/envelope.h"

namespace tw::auth {
namespace {

// Login and logout accept the web and the mobile client. On a refusal answers 1103 (no client
// type) or 1102 (another one), logging "<handler> check ClientType ...", and returns false.
bool CheckClientType(http::Context& c, std::string_view handler, std::string* client_type) {
  *client_type = c.Header(kClientTypeHeader);
  if (client_type->empty()) {
    log::Info(std::string(handler) + " check ClientType Empty");
    http::ResponseError(c, CodeClientEmpty);
    return false;
  }
  if (*client_type != kClientWeb && *client_type != kClientMobile) {
    log::Info(std::string(handler) + " check ClientType unknown");
    http::ResponseError(c, CodeClientUnknown);
    return false;
  }
  return true;
}

}  // namespace

void LoginHandler(const Services& s, http::Context& c) {
  std::string client_type;
  if (!CheckClientType(c, "LoginHandler", &client_type)) return;
  ParamLogin p;
  if (!http::BindOrAnswer(c, "Login with", &p)) return;  // logs "Login with invalid param"
  p.ClientIP = c.ClientIP();
  p.ClientType = client_type;
  p.UserAgent = c.Header("User-Agent");
  // Guessing back-off by the client's address as the router determines it; the machine itself
  // (a loopback client) is throttled per account only.
  const std::string address = http::IsLoopbackAddress(p.ClientIP) ? std::string() : p.ClientIP;
  std::string token;
  Status status;
  {
    // The account's turn is given back before the answer is written: a slow reader must not
    // hold it.
    GuessThrottle::Turn turn = s.throttle->Enter(p.UserCode, address);
    PasswordCheck check;
    check.gate = s.hashes;
    check.refuse = !turn.admitted();
    status = Login(s, p, &token, &check);
    const ResStatus r = status.status();
    if (r == StatusInvalidPassword) {
      if (check.compared) s.throttle->Failed(p.UserCode, address);
    } else if (r == StatusUserNotExist) {
      if (turn.admitted()) s.throttle->Failed("", address);
    } else if (r == StatusOK || r == StatusUserDisabled || r == StatusUserLocked) {
      s.throttle->Succeeded(p.UserCode);
    }
  }
  http::ResponseSuccess(c, status.status(), token);
}

void LogoutHandler(http::Context& c) {
  std::string client_type;
  if (!CheckClientType(c, "LogoutHandler", &client_type)) return;
  http::ResponseSuccess(c, StatusOK, nullptr);
}

void GetPublicKeyHandler(const Services& s, http::Context& c) {
  const Rsa* rsa = s.rsa;
  if (rsa == nullptr) {
    // Start-up loads the key pair before serving; reaching this is a fault of the set-up.
    log::Error("GetPublicKeyHandler failed", {log::Err("key pair not loaded")});
    http::ResponseError(c, CodeInternalError);
    return;
  }
  http::ResponseSuccess(c, StatusOK, rsa->GetPublicKey());
}

}  // namespace tw::auth
