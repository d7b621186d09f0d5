// The process-wide structured logger.
//
// Every entry has a level, a message, the caller (source folder/file:line) and typed fields in
// the order given. Entries go to the log file as JSON lines (see log_encoder.h) and, in "debug"
// mode, also to standard output in a tab-separated form. Each entry is written with one write
// call under the output's lock, so entries from different threads never interleave.
//
// Thread safety: every function here may be called from any thread at any time, also before
// Init (entries then go to standard error in the console form) and after Shutdown.
//
// Usage:
//   log::Info("logger init success...");
//   log::Error("GenToken failed:", {log::Err(status.message())});
//   log::Info(path, {log::Int("status", 200), log::Str("method", "POST"), log::Dur("cost", d)});
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"

namespace tw::log {

enum class Level : int { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// "DEBUG", "INFO", ... as entries carry them.
std::string_view LevelName(Level level);
// Parses a configured level in any letter case; "" means info. Fails with
// `unrecognized level: "<text>"`.
Status ParseLevel(std::string_view text, Level* level);

// One typed field of an entry.
struct Field {
  enum class Kind { kString, kInt, kDuration, kError, kJson };
  std::string key;
  Kind kind = Kind::kString;
  std::string str;                 // kString, kError
  int64_t num = 0;                 // kInt
  std::chrono::nanoseconds dur{};  // kDuration
  nlohmann::json json;             // kJson
};

Field Str(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Dur(std::string key, std::chrono::nanoseconds value);
// An error field; the key is "error" unless given.
Field Err(std::string text, std::string key = "error");
Field Json(std::string key, nlohmann::json value);

// The message of an entry together with the place in the source that wrote it.
struct Msg {
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Msg(const T& text, std::source_location loc = std::source_location::current())
      : text(text), where(loc) {}
  std::string_view text;
  std::source_location where;
};

void Write(Level level, Msg msg, std::vector<Field> fields = {});
inline void Debug(Msg msg, std::vector<Field> fields = {}) { Write(Level::kDebug, msg, std::move(fields)); }
inline void Info(Msg msg, std::vector<Field> fields = {}) { Write(Level::kInfo, msg, std::move(fields)); }
inline void Warn(Msg msg, std::vector<Field> fields = {}) { Write(Level::kWarn, msg, std::move(fields)); }
inline void Error(Msg msg, std::vector<Field> fields = {}) { Write(Level::kError, msg, std::move(fields)); }

// The one "log it, hand it on" step of data operations: writes msg at ERROR with st's message as
// the error field (then `extra`), and returns st unchanged for the caller to answer.
inline Status Failed(Msg msg, Status st, std::vector<Field> extra = {}) {
  extra.insert(extra.begin(), Err(st.message()));
  Write(Level::kError, msg, std::move(extra));
  return st;
}

// The `log` section of config.yaml.
struct LogConfig {
  std::string level;
  std::string filename;
  int64_t max_size = 0;     // megabytes of 1,048,576 bytes; 0 means 100
  int64_t max_age = 0;      // days; 0 means no limit by age
  int64_t max_backups = 0;  // 0 keeps all
};

// Replaces the process-wide logger: the rotating file writer for cfg.filename at cfg.level, plus
// standard output for every level when mode is exactly "debug". Fails on an unknown level.
Status Init(const LogConfig& cfg, std::string_view mode);
// Flushes both outputs.
void Sync();
// Flushes, stops the clean-up thread and returns to the pre-Init state.
void Shutdown();

}  // namespace tw::log
