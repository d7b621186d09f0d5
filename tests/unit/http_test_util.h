// Helpers shared by the tests of the http module: a log capture that reads the entries back,
// a request-context fixture, and a live server on 127.0.0.1 with a port chosen by the system.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/context.h"
#include "http/router.h"
#include "http/server.h"

namespace tw::http::testing {

// Sends the process-wide log to a fresh file and reads its entries back as JSON objects
// (keys "L" level, "M" message, then the fields).
class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tw_http_log_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    log::LogConfig cfg;
    cfg.level = "debug";
    cfg.filename = (dir_ / "test.log").string();
    EXPECT_TRUE(log::Init(cfg, "test").ok());
  }
  ~LogCapture() {
    log::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<nlohmann::ordered_json> Entries() const {
    log::Sync();
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(dir_ / "test.log");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }
  // Entries whose message is msg.
  std::vector<nlohmann::ordered_json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : Entries()) {
      if (e.value("M", "") == msg) out.push_back(e);
    }
    return out;
  }
  // Waits up to 2 s for an entry with message msg (entries of streams come after the answer).
  std::vector<nlohmann::ordered_json> WaitFor(const std::string& msg, size_t count = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<nlohmann::ordered_json> got;
    do {
      got = WithMessage(msg);
      if (got.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return got;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// A request as the transport would hand it to the router.
struct FakeRequest {
  httplib::Request req;
  FakeRequest(std::string method, std::string target, std::string body = "") {
    req.method = std::move(method);
    req.target = std::move(target);
    req.version = "HTTP/1.1";
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.body = std::move(body);
    req.remote_addr = "127.0.0.1";
  }
  FakeRequest& Header(const std::string& k, const std::string& v) {
    req.headers.emplace(k, v);
    return *this;
  }
};

// A router served on 127.0.0.1 with a system-chosen port until destruction.
class LiveServer {
 public:
  explicit LiveServer(std::shared_ptr<Router> router, ServerOptions options = {})
      : router_(std::move(router)), server_(router_, std::move(options)) {
    Status s = server_.Bind("127.0.0.1", 0);
    EXPECT_TRUE(s.ok()) << s.message();
    server_.Start();
  }
  ~LiveServer() { server_.Shutdown(std::chrono::seconds(5)); }
  int port() const { return server_.BoundPort(); }
  Server& server() { return server_; }
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", port());
    cli.set_read_timeout(std::chrono::seconds(10));
    return cli;
  }

 private:
  std::shared_ptr<Router> router_;
  Server server_;
};

// A router in test mode with the process-wide middleware.
inline std::shared_ptr<Router> TestRouter() {
  std::unique_ptr<Router> r;
  EXPECT_TRUE(NewRouter("test", &r).ok());
  return std::shared_ptr<Router>(std::move(r));
}

}  // namespace tw::http::testing
