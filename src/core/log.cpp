// The process-wide logger: a file output (level-filtered) and, in debug mode, a console output.
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "core/log_encoder.h"
#include "core/rotating_writer.h"

namespace tw::log {
namespace {

struct Logger {
  // Constant after Init.
  Level file_level = Level::kInfo;
  std::unique_ptr<RotatingWriter> file;  // locks itself
  bool console = false;
  // Serialises console lines so entries of different threads never interleave.
  std::mutex console_mu;
};

// Guards the pointer only (Init/Shutdown swapping it while entries are written); an entry is
// written through its own copy, which keeps a replaced logger alive until the entry is done.
std::mutex g_logger_mu;
std::shared_ptr<Logger> g_logger;
// Standard error: entries before Init and after Shutdown, and write-error lines.
std::mutex g_stderr_mu;

std::shared_ptr<Logger> Current() {
  std::lock_guard<std::mutex> lk(g_logger_mu);
  return g_logger;
}

// Writes all of data with one write call (more only when the kernel takes part of it).
bool WriteAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteStderr(std::string_view text) {
  std::lock_guard<std::mutex> lk(g_stderr_mu);
  int err = 0;
  (void)WriteAll(STDERR_FILENO, text, &err);  // nowhere left to report to
}

void ReportWriteError(std::string_view time, std::string_view error) {
  std::string line(time);
  line.append(" write error: ");
  line.append(error);
  line.push_back('\n');
  WriteStderr(line);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return "LEVEL?";
}

Status ParseLevel(std::string_view text, Level* level) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr struct {
    std::string_view name;
    Level level;
  } kLevels[] = {{"debug", Level::kDebug}, {"info", Level::kInfo},   {"", Level::kInfo},
                 {"warn", Level::kWarn},   {"error", Level::kError}, {"dpanic", Level::kDPanic},
                 {"panic", Level::kPanic}, {"fatal", Level::kFatal}};
  for (const auto& l : kLevels) {
    if (lower == l.name) {
      *level = l.level;
      return Status::OK();
    }
  }
  return Status::Error("unrecognized level: \"" + std::string(text) + "\"");
}

namespace {

// A field of `kind` under `key`; the caller sets its value.
Field Keyed(std::string key, Field::Kind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

}  // namespace

Field Str(std::string key, std::string value) {
  Field f = Keyed(std::move(key), Field::Kind::kString);
  f.str = std::move(value);
  return f;
}

Field Int(std::string key, int64_t value) {
  Field f = Keyed(std::move(key), Field::Kind::kInt);
  f.num = value;
  return f;
}

Field Dur(std::string key, std::chrono::nanoseconds value) {
  Field f = Keyed(std::move(key), Field::Kind::kDuration);
  f.dur = value;
  return f;
}

Field Err(std::string text, std::string key) {
  Field f = Keyed(std::move(key), Field::Kind::kError);
  f.str = std::move(text);
  return f;
}

Field Json(std::string key, nlohmann::json value) {
  Field f = Keyed(std::move(key), Field::Kind::kJson);
  f.json = std::move(value);
  return f;
}

void Write(Level level, Msg msg, std::vector<Field> fields) {
  const std::shared_ptr<Logger> logger = Current();
  const bool to_file = logger && level >= logger->file_level;
  const bool to_console = logger && logger->console;
  if (logger && !to_file && !to_console) return;

  const std::string time = FormatTime(std::chrono::system_clock::now());
  const std::string caller = CallerText(msg.where);
  const EntryView entry{level, time, caller, msg.text, &fields};
  if (!logger) {  // before Init or after Shutdown: keep the entry on standard error
    WriteStderr(EncodeConsoleLine(entry));
    return;
  }
  const bool flush = level >= Level::kDPanic;
  if (to_file) {
    const Status st = logger->file->Write(EncodeFileLine(entry));
    if (!st.ok()) {
      ReportWriteError(time, st.message());
    } else if (flush) {
      const Status synced = logger->file->Sync();
      if (!synced.ok()) ReportWriteError(time, synced.message());
    }
  }
  if (to_console) {
    const std::string line = EncodeConsoleLine(entry);
    int err = 0;
    bool ok;
    {
      std::lock_guard<std::mutex> lk(logger->console_mu);
      ok = WriteAll(STDOUT_FILENO, line, &err);
    }
    if (!ok) ReportWriteError(time, std::string("write stdout: ") + std::strerror(err));
  }
}

Status Init(const LogConfig& cfg, std::string_view mode) {
  if (cfg.max_size < 0) {
    return Status::Error("log max_size must not be negative, got " + std::to_string(cfg.max_size));
  }
  auto logger = std::make_shared<Logger>();
  RotateOptions options;
  options.filename = cfg.filename;
  constexpr int64_t kMegabyte = int64_t{1} << 20;
  options.max_bytes = cfg.max_size > std::numeric_limits<int64_t>::max() / kMegabyte
                          ? std::numeric_limits<int64_t>::max()
                          : cfg.max_size * kMegabyte;
  options.max_age_days = cfg.max_age;
  options.max_backups = cfg.max_backups;
  logger->file =
      std::make_unique<RotatingWriter>(std::move(options));  // the file is not touched yet

  Status st = ParseLevel(cfg.level, &logger->file_level);
  if (!st.ok()) return st;
  logger->console = mode == "debug";

  std::shared_ptr<Logger> old;
  {
    std::lock_guard<std::mutex> lk(g_logger_mu);
    old = std::move(g_logger);
    g_logger = std::move(logger);
  }
  return Status::OK();  // `old` is released here, or by the last entry still using it
}

void Sync() {
  const std::shared_ptr<Logger> logger = Current();
  // Lines go out with write(2) at once; only stdio users of standard output may hold bytes.
  std::fflush(stdout);
  if (logger) (void)logger->file->Sync();  // a failed flush at exit has nowhere to be reported
}

void Shutdown() {
  Sync();
  std::shared_ptr<Logger> old;
  {
    std::lock_guard<std::mutex> lk(g_logger_mu);
    old = std::move(g_logger);
  }
  // Dropping the last reference closes the file and joins the clean-up thread.
}

}  // namespace tw::log
