// RotatingWriter: a log file rotated by size, with rotated copies cleaned up by count and age.
//
// Write appends one line with one write call. Before a line that would take the file past the
// size limit, the file is renamed to "<name>-<UTC time><ext>" (server.log becomes
// server-2024-05-01T02-20-30.123.log) and a new empty file takes its place. After each rotation,
// and on the first write, a clean-up runs on one background thread (started by the first
// request; a request made while one is already waiting is dropped): it removes rotated files
// beyond the newest max_backups and those whose name time is more than max_age days old.
// Files whose name does not parse as a rotated name are never touched.
//
// Thread safety: Write, Sync and Close lock the writer; any thread may call them. Clean-up takes
// no lock of the writer: it only ever removes rotated files, never the live file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/status.h"

namespace tw::log {

// Size limit when none is configured: 100 MiB.
inline constexpr int64_t kDefaultMaxBytes = int64_t{100} << 20;

struct RotateOptions {
  // The live file. Empty: "<temp folder>/<program name>-lumberjack.log".
  std::string filename;
  // Size limit in bytes; 0 means kDefaultMaxBytes.
  int64_t max_bytes = 0;
  // Rotated files whose name time is more than this many days old are removed; 0: no age limit.
  int64_t max_age_days = 0;
  // Number of rotated files kept; 0 keeps all.
  int64_t max_backups = 0;
  // Wall clock for rotated names and the age limit; empty means the system clock. A seam for tests.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(RotateOptions options);
  // Closes the file and stops the clean-up thread (a clean-up that is running finishes first).
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes one line (rotating first when needed). A line longer than the limit fails with
  // "write length N exceeds maximum file size M" and is not written. On failure nothing is kept
  // open; the next call starts over as a first write.
  Status Write(std::string_view line);
  // Flushes the file to disk (fsync); OK when no file is open.
  Status Sync();
  // Closes the file; the next Write opens it again as a first write.
  void Close();

  // Blocks until no clean-up is waiting or running. For tests and orderly shutdown.
  void WaitForCleanup();

  const std::string& filename() const { return filename_; }
  int64_t max_bytes() const { return max_bytes_; }

  // The rotated name of `filename` for time t: "<dir>/<stem>-2024-05-01T02-20-30.123<ext>" (UTC).
  static std::string RotatedName(const std::string& filename,
                                 std::chrono::system_clock::time_point t);
  // The time in a rotated file's name (the file name only, no folder), or nothing when the name
  // is not a rotated name of `filename`.
  static std::optional<std::chrono::system_clock::time_point> ParseRotatedName(
      const std::string& filename, std::string_view name);

 private:
  std::chrono::system_clock::time_point Now() const;
  Status OpenExistingOrNew(size_t write_len);  // REQUIRES: mu_ held, fd_ < 0
  // Takes the bits of group and others off the live file and its rotated copies (left by an
  // older server) and off a log folder inside the working folder. Once, at the first open.
  void TightenOldFiles();  // REQUIRES: mu_ held
  Status OpenNew();                            // REQUIRES: mu_ held, fd_ < 0
  Status Rotate();                             // REQUIRES: mu_ held
  void RequestCleanup();
  void CleanupLoop();
  void RunCleanup();

  // Constant after construction.
  const std::string filename_;
  const int64_t max_bytes_;
  const int64_t max_age_days_;
  const int64_t max_backups_;
  const std::function<std::chrono::system_clock::time_point()> clock_;

  // Guarded by mu_: one write (with the rotation it causes) at a time, so lines never interleave
  // and the size count matches the file.
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool tightened_ = false;  // TightenOldFiles has run

  // Guarded by cleanup_mu_: the clean-up queue with room for one request.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::thread cleanup_thread_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
};

}  // namespace tw::log
