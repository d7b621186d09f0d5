#include "http/middleware.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/log.h"

namespace tw::http {
namespace {

constexpr int kMaxStackFrames = 64;

// "#0 module(function+0x12) [0x...]" lines of the current thread, function names demangled.
std::string StackTrace() {
  void* frames[kMaxStackFrames];
  const int n = backtrace(frames, kMaxStackFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += "#" + std::to_string(i) + " " + line + "\n";
  }
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

std::string ErrorsText(const std::vector<std::string>& errors) {
  std::string out;
  char num[32];
  for (size_t i = 0; i < errors.size(); ++i) {
    std::snprintf(num, sizeof(num), "%02zu", i + 1);
    out += "Error #" + std::string(num) + ": " + errors[i] + "\n";
  }
  return out;
}

}  // namespace

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void RequestLogger(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string path = c.path();
  const std::string query = c.raw_query();
  c.Next();
  auto write_entry = [&c, start, path, query] {
    const auto cost = std::chrono::steady_clock::now() - start;
    log::Info(path, {log::Int("status", c.status()), log::Str("method", c.method()),
                     log::Str("path", path), log::Str("query", query), log::Str("ip", c.ClientIP()),
                     log::Str("user-agent", c.Header("User-Agent")), log::Str("errors", ErrorsText(c.errors())),
                     log::Dur("cost", std::chrono::duration_cast<std::chrono::nanoseconds>(cost)),
                     log::Int("size", c.size())});
  };
  if (c.streaming()) {
    c.OnStreamEnd(std::move(write_entry));
  } else {
    write_entry();
  }
}

void RecoverFromFault(Context& c, std::exception_ptr fault) {
  const std::string text = FaultText(fault);
  const std::string lower = Lower(text);
  if (lower.find("broken pipe") != std::string::npos ||
      lower.find("connection reset by peer") != std::string::npos) {
    log::Error(c.path(), {log::Err(text), log::Str("request", c.DumpRequest())});
    c.AddError(text);
    c.Abort();
    return;
  }
  log::Error("[Recovery from panic]",
             {log::Err(text), log::Str("request", c.DumpRequest()), log::Str("stack", StackTrace())});
  if (c.stream_started()) {
    // The headers of the stream are out already; the stream just ends.
    c.Abort();
    return;
  }
  c.ClearBody();
  c.AbortWithStatus(500);
}

void PanicRecovery(Context& c) {
  c.stream_fault_handler = RecoverFromFault;
  try {
    c.Next();
  } catch (...) {
    RecoverFromFault(c, std::current_exception());
  }
}

void Cors(Context& c) {
  const std::string origin = c.Header("Origin");
  if (!origin.empty()) {
    c.SetHeader("Access-Control-Allow-Origin", origin);
    c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
    c.SetHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Authorization, Accept, X-Requested-With");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    c.SetHeader("Access-Control-Max-Age", "172800");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
  }
  if (c.method() == "OPTIONS") {
    c.AbortWithStatus(200);
    return;
  }
  c.Next();
}

}  // namespace tw::http
