// Size-rotated log file with background clean-up of rotated copies.
#include "core/rotating_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace tw::log {
namespace {

using Clock = std::chrono::system_clock;

// New files: owner read and write, others read. New folders: owner all, others read.
// Logs may carry user names and addresses: only the server's own user reads them.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// Permission bits of the group and of others, taken off existing files at open.
constexpr mode_t kOthersBits = 077;
// Length of "2024-05-01T02-20-30.123", the time in a rotated name.
constexpr size_t kStampLen = 23;
// When a rotated name is taken already (two rotations in one millisecond, or the clock set back),
// the time is moved on by a millisecond at a time, at most this often, so no copy is overwritten.
constexpr int kMaxNameAttempts = 1000;

std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string DefaultFilename() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) dir = "/tmp";
  return (dir / (std::string(program_invocation_short_name) + "-lumberjack.log")).string();
}

// Splits "dir/server.log" into "dir" ("" when there is none), "server" and ".log".
void SplitName(const std::string& filename, std::string* dir, std::string* stem, std::string* ext) {
  const size_t slash = filename.find_last_of('/');
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  *dir = slash == std::string::npos ? "" : filename.substr(0, slash + 1);
  const size_t dot = base.find_last_of('.');
  *ext = dot == std::string::npos ? "" : base.substr(dot);
  *stem = base.substr(0, base.size() - ext->size());
}

// Creates every missing folder of path's parent.
Status MakeParentDirs(const std::string& path) {
  size_t pos = 0;
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    const std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Status::Error(ErrnoText("create log folder", dir));
    }
  }
  return Status::OK();
}

// Takes the group and other bits off a log folder inside the working folder (a relative name
// without ".."): that folder belongs to this installation. A folder named by an absolute path
// (such as /var/log) is left as the system keeps it. Failures are not reported.
void TightenOwnFolder(const std::string& filename) {
  const size_t slash = filename.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || filename[0] == '/') return;
  const std::string dir = filename.substr(0, slash);
  if (dir == ".." || dir.starts_with("../") || dir.find("/../") != std::string::npos || dir.ends_with("/..")) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & kOthersBits) != 0) {
    (void)::chmod(dir.c_str(), st.st_mode & 07700);
  }
}

bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(RotateOptions options)
    : filename_(options.filename.empty() ? DefaultFilename() : options.filename),
      max_bytes_(options.max_bytes == 0 ? kDefaultMaxBytes : options.max_bytes),
      max_age_days_(options.max_age_days),
      max_backups_(options.max_backups),
      clock_(std::move(options.clock)) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard<std::mutex> lk(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  Close();
}

Clock::time_point RotatingWriter::Now() const { return clock_ ? clock_() : Clock::now(); }

std::string RotatingWriter::RotatedName(const std::string& filename, Clock::time_point t) {
  using namespace std::chrono;
  std::string dir, stem, ext;
  SplitName(filename, &dir, &stem, &ext);
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(ms - day);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return dir + stem + "-" + stamp + ext;
}

std::optional<Clock::time_point> RotatingWriter::ParseRotatedName(const std::string& filename,
                                                                  std::string_view name) {
  using namespace std::chrono;
  std::string dir, stem, ext;
  SplitName(filename, &dir, &stem, &ext);
  const std::string prefix = stem + "-";
  if (name.size() != prefix.size() + kStampLen + ext.size()) return std::nullopt;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - ext.size()) != ext) {
    return std::nullopt;
  }
  const std::string_view s = name.substr(prefix.size(), kStampLen);
  // 2024-05-01T02-20-30.123
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, sec, milli;
  if (!ReadDigits(s, 0, 4, &y) || !ReadDigits(s, 5, 2, &mo) || !ReadDigits(s, 8, 2, &d) ||
      !ReadDigits(s, 11, 2, &h) || !ReadDigits(s, 14, 2, &mi) || !ReadDigits(s, 17, 2, &sec) ||
      !ReadDigits(s, 20, 3, &milli)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(milli);
}

Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto len = static_cast<int64_t>(line.size());
  if (len > max_bytes_) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "write length %lld exceeds maximum file size %lld",
                  static_cast<long long>(len), static_cast<long long>(max_bytes_));
    return Status::Error(msg);
  }
  if (fd_ < 0) {
    Status st = OpenExistingOrNew(line.size());
    if (!st.ok()) return st;
  }
  // The first write above rotates when the sum reaches the limit; later writes when it exceeds it.
  if (size_ + len > max_bytes_) {
    Status st = Rotate();
    if (!st.ok()) return st;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(ErrnoText("write log file", filename_));
    }
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return Status::OK();
}

Status RotatingWriter::Sync() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Status::Error(ErrnoText("sync log file", filename_));
  return Status::OK();
}

void RotatingWriter::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingWriter::TightenOldFiles() {
  TightenOwnFolder(filename_);
  std::string dir, stem, ext;
  SplitName(filename_, &dir, &stem, &ext);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != filename_.substr(dir.size()) && !ParseRotatedName(filename_, name)) continue;
    const std::string path = dir + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kOthersBits) != 0) {
      (void)::chmod(path.c_str(), st.st_mode & 07700);
    }
  }
  ::closedir(d);
}

Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  if (!tightened_) {
    tightened_ = true;
    TightenOldFiles();
  }
  RequestCleanup();
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Status::Error(ErrnoText("stat log file", filename_));
  }
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return Rotate();
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // the old file cannot be reopened: move it aside, start anew
  fd_ = fd;
  size_ = st.st_size;
  return Status::OK();
}

Status RotatingWriter::OpenNew() {
  Status made = MakeParentDirs(filename_);
  if (!made.ok()) return made;
  mode_t mode = kFileMode;
  bool rotated = false;
  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0) {
    mode = st.st_mode & 07700;  // the new file keeps the old file's permissions for its owner only
    auto when = Now();
    std::string backup = RotatedName(filename_, when);
    struct stat taken;
    for (int i = 0; i < kMaxNameAttempts && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = RotatedName(filename_, when);
    }
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return Status::Error(ErrnoText("rename log file", filename_));
    }
    rotated = true;
  }
  // O_EXCL: when another writer of the same file created it in the meantime, share that file
  // instead of truncating the lines it already holds.
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
  int64_t size = 0;
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat now;
    if (fd >= 0 && ::fstat(fd, &now) == 0) size = now.st_size;
  } else if (fd >= 0 && rotated) {
    (void)::fchmod(fd, mode);  // exactly the old mode, whatever the umask
  }
  if (fd < 0) return Status::Error(ErrnoText("open new log file", filename_));
  TightenOwnFolder(filename_);
  fd_ = fd;
  size_ = size;
  return Status::OK();
}

Status RotatingWriter::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  Status st = OpenNew();
  if (!st.ok()) return st;
  RequestCleanup();
  return Status::OK();
}

void RotatingWriter::RequestCleanup() {
  if (max_backups_ <= 0 && max_age_days_ <= 0) return;  // nothing would ever be removed
  std::lock_guard<std::mutex> lk(cleanup_mu_);
  if (stopping_) return;
  if (!cleanup_thread_.joinable())
    cleanup_thread_ = std::thread(&RotatingWriter::CleanupLoop, this);
  if (cleanup_pending_) return;  // a request is waiting already; it will see this rotation too
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock<std::mutex> lk(cleanup_mu_);
  cleanup_cv_.wait(lk, [this] { return stopping_ || (!cleanup_pending_ && !cleanup_running_); });
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock<std::mutex> lk(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lk, [this] { return cleanup_pending_ || stopping_; });
    if (stopping_) break;  // a waiting request is dropped; the next start cleans up
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lk.unlock();
    RunCleanup();
    lk.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
  cleanup_running_ = false;
  cleanup_pending_ = false;
  cleanup_cv_.notify_all();
}

void RotatingWriter::RunCleanup() {
  struct Rotated {
    std::string path;
    Clock::time_point time;
  };
  std::string dir, stem, ext;
  SplitName(filename_, &dir, &stem, &ext);
  const std::string folder = dir.empty() ? "." : dir;
  std::vector<Rotated> files;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;  // listing failures are not reported
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    auto when = ParseRotatedName(filename_, name);
    if (!when) continue;
    struct stat st;
    const std::string path = dir + name;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({path, *when});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;  // newest first
  });

  std::vector<std::string> remove;
  if (max_backups_ > 0 && static_cast<uint64_t>(max_backups_) < files.size()) {
    for (size_t i = static_cast<size_t>(max_backups_); i < files.size(); ++i)
      remove.push_back(files[i].path);
    files.resize(static_cast<size_t>(max_backups_));
  }
  // An age beyond the clock's range (about 290 years) removes nothing.
  constexpr int64_t kMaxAgeDays = 100000;
  if (max_age_days_ > 0 && max_age_days_ < kMaxAgeDays) {
    const auto cutoff = Now() - std::chrono::hours(24 * max_age_days_);
    for (const Rotated& f : files) {
      if (f.time < cutoff) remove.push_back(f.path);
    }
  }
  for (const std::string& path : remove) ::unlink(path.c_str());  // failures leave the file
}

}  // namespace tw::log
