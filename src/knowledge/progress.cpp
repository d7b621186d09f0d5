/*
 * Tracks running document writes in a map under one mutex: Start issues the handle that Update and
 * Finish look up, and Snapshot copies the jobs out.
 */
#include "knowledge/progress.h"

#include <ctime>

namespace tw::knowledge {
namespace {

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Called before Start takes the lock, so it needs gmtime_r; gmtime's shared buffer could be
  // overwritten by another thread.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

uint64_t Progress::Start(std::string_view op, int32_t id, std::string_view name, int64_t total) {
  Job job;
  job.op = std::string(op);
  job.id = id;
  job.name = std::string(name);
  job.total = total;
  job.startedat = UtcNow();
  std::lock_guard lock(mu_);
  const uint64_t handle = ++next_;
  jobs_.emplace(handle, std::move(job));
  return handle;
}

void Progress::Update(uint64_t handle, int64_t embedded) {
  std::lock_guard lock(mu_);
  // A finished handle is ignored; operator[] would re-create its job.
  if (auto it = jobs_.find(handle); it != jobs_.end()) it->second.embedded = embedded;
}

void Progress::Finish(uint64_t handle) {
  std::lock_guard lock(mu_);
  jobs_.erase(handle);
}

std::vector<Progress::Job> Progress::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  out.reserve(jobs_.size());
  // Handles only grow, so key order is start order.
  for (const auto& [handle, job] : jobs_) out.push_back(job);
  return out;
}

}  // namespace tw::knowledge
