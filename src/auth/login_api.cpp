// Handlers of login, logout and the public key.
#include <chrono>
#include <string>
#include <thread>

#include "auth/middleware.h"
#include "auth/guess_throttle.h"
#include "auth/handlers.h"
#include "auth/login.h"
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

void LoginHandler(const App& app, GuessThrottle& throttle, http::Context& c) {
  std::string client_type;
  if (!CheckClientType(c, "LoginHandler", &client_type)) return;
  ParamLogin p;
  if (!http::BindOrAnswer(c, "Login with", &p)) return;  // logs "Login with invalid param"
  p.ClientIP = c.ClientIP();
  p.ClientType = client_type;
  p.UserAgent = c.Header("User-Agent");
  // Guessing back-off by the socket address, never by a forwarding header; a loopback peer (a
  // reverse proxy on this machine) is throttled per account only. The wait holds no lock and no
  // connection of the pool: only this request's thread sleeps.
  const std::string address = http::IsLoopbackAddress(c.remote_addr()) ? std::string() : c.remote_addr();
  if (std::chrono::milliseconds wait = throttle.Admit(p.UserCode, address); wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
  std::string token;
  ResStatus status = Login(app, p, &token);
  if (status == StatusInvalidPassword) {
    throttle.Failed(p.UserCode, address);
  } else if (status == StatusUserNotExist) {
    throttle.Failed("", address);
  } else if (status == StatusOK || status == StatusUserDisabled || status == StatusUserLocked) {
    throttle.Succeeded(p.UserCode);
  }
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
