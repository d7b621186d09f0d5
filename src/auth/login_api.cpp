// Handlers of login, logout and the public key.
#include <string>

#include "auth/middleware.h"
#include "auth/handlers.h"
#include "auth/login.h"
#include "auth/rsa_key.h"
#include "core/log.h"
#include "http/binding.h"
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

void LoginHandler(const App& app, http::Context& c) {
  std::string client_type;
  if (!CheckClientType(c, "LoginHandler", &client_type)) return;
  ParamLogin p;
  if (!http::BindOrAnswer(c, "Login with", &p)) return;  // logs "Login with invalid param"
  p.ClientIP = c.ClientIP();
  p.ClientType = client_type;
  p.UserAgent = c.Header("User-Agent");
  std::string token;
  ResStatus status = Login(app, p, &token);
  http::ResponseSuccess(c, status, token);
}

void LogoutHandler(http::Context& c) {
  std::string client_type;
  if (!CheckClientType(c, "LogoutHandler", &client_type)) return;
  http::ResponseSuccess(c, StatusOK, nullptr);
}

void GetPublicKeyHandler(const App& app, http::Context& c) {
  const Rsa* rsa = app.rsa;
  if (rsa == nullptr) {
    // Start-up loads the key pair before serving; reaching this is a fault of the set-up.
    log::Error("GetPublicKeyHandler failed", {log::Err("key pair not loaded")});
    http::ResponseError(c, CodeInternalError);
    return;
  }
  http::ResponseSuccess(c, StatusOK, rsa->GetPublicKey());
}

}  // namespace tw::auth
