// The adds and edits of documents in flight, for the progress answer of long documents.
//
// Thread safety: locks itself. Writers (the add and edit running on their request threads)
// update a job's counter under the lock for a moment after each embedded batch; readers take a
// copy of every job under the same lock. No lock is held across embedding or SQL.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw::knowledge {

class Progress {
 public:
  // One document being written.
  struct Job {
    std::string op;        // "add" or "edit"
    int32_t id = 0;        // the document's id (0 for an add until it is stored)
    std::string name;      // the document's name
    int64_t embedded = 0;  // sections cut and embedded so far
    int64_t total = 0;     // sections in the document
    std::string startedat; // UTC, "YYYY-MM-DD HH:MM:SS" like the tables' timestamps

    static constexpr std::string_view kRecordName = "KnowledgeProgress";
    template <class V>
    static void Fields(V& v) {
      v("op", &Job::op);
      v("id", &Job::id);
      v("name", &Job::name);
      v("embedded", &Job::embedded);
      v("total", &Job::total);
      v("startedat", &Job::startedat);
    }
  };

  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Registers a job with 0 of `total` sections embedded, started now; returns its handle.
  uint64_t Start(std::string_view op, int32_t id, std::string_view name, int64_t total);
  // Sets how many sections of the job are embedded.
  void Update(uint64_t handle, int64_t embedded);
  // Removes the job (it has been stored or has failed).
  void Finish(uint64_t handle);
  // Every job in flight, oldest first.
  std::vector<Job> Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards the two members below against a snapshot seeing half an update
  uint64_t next_ = 0;
  std::map<uint64_t, Job> jobs_;
};

// Removes its job on every path out of an add or edit. A null registry makes it do nothing.
class ProgressScope {
 public:
  ProgressScope(Progress* p, std::string_view op, int32_t id, std::string_view name, int64_t total)
      : p_(p), handle_(p != nullptr ? p->Start(op, id, name, total) : 0) {}
  ~ProgressScope() {
    if (p_ != nullptr) p_->Finish(handle_);
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  void Update(int64_t embedded) {
    if (p_ != nullptr) p_->Update(handle_, embedded);
  }

 private:
  Progress* p_;
  uint64_t handle_;
};

}  // namespace tw::knowledge
