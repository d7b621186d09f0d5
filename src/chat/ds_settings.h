// The LLM provider settings: the record `DsStatus` (the one row of dsparams), the holder of the
// settings in force, and the masked form of the API key in answers.
//
// DsSettings publishes the settings as an immutable snapshot: readers take a shared pointer to
// the record in force and keep using it however long they run (a question in flight keeps the
// copy it took); a successful save reads the row again and swaps a fresh record in. Safe for any
// number of threads. The API key lies sealed in the database (see key_sealer.h); snapshots hold
// it in plain text for the provider calls and it leaves the server only masked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/person.h"
#include "chat/key_sealer.h"
#include "core/status.h"
#include "http/binding.h"
#include "core/result_codes.h"

namespace tw::store { class Pool; class ChangeFeed; }

namespace tw::chat {

struct DsStatus {
  std::string Url;
  std::string ApiKey;
  std::string Prompt;
  bool IsFinish = false;
  int64_t MaxTokens = 0;
  float Temperature = 0;
  float TopP = 0;
  int16_t TopK = 0;
  std::string ModifyDate;
  auth::Person ModifyUser;  // only id is filled
  std::string Ts;

  static constexpr std::string_view kRecordName = "DsStatus";
  template <class V>
  static void Fields(V& v) {
    v("url", &DsStatus::Url);
    v("apikey", &DsStatus::ApiKey);
    v("prompt", &DsStatus::Prompt);
    v("isfinish", &DsStatus::IsFinish);
    v("maxtokens", &DsStatus::MaxTokens);
    v("temperature", &DsStatus::Temperature);
    v("topp", &DsStatus::TopP);
    v("topk", &DsStatus::TopK);
    v("modifydate", &DsStatus::ModifyDate);
    v("modifyuser", &DsStatus::ModifyUser);
    v("ts", &DsStatus::Ts);
  }
};

// The key as answers show it: "" for no key, else eight "*" followed by the key's last four
// characters when it has at least twelve, by nothing otherwise.
std::string MaskKey(std::string_view key);

class DsSettings {
 public:
  DsSettings(store::Pool& db, std::string_view signing_key);
  DsSettings(const DsSettings&) = delete;
  DsSettings& operator=(const DsSettings&) = delete;

  // Reads the row into a fresh snapshot and publishes it. On failure logs
  // "InitDsClient db.QueryRow failed" and keeps the snapshot in force. A sealed key that does not
  // decrypt is a WARN line and counts as no key.
  Status Load();

  // The settings in force (never null: an empty record before the first Load).
  std::shared_ptr<const DsStatus> Snapshot() const;

  // Saves url, apikey, prompt and temperature of rec as user_id where the row's ts still equals
  // rec.Ts; isfinish becomes true. An apikey equal to the masked form of the key in force keeps
  // that key. Refused(10001) when the row changed since it was read; a database failure is
  // logged ("DsStatus.Modify db.Exec failed") and returned (90902). After a save the row is
  // loaded again (a failing reload is logged and keeps the old snapshot).
  Status Modify(const DsStatus& rec, int32_t user_id);

  // From now on every save announces "ds" on `changes` after it commits (the other servers on the
  // database Load again). Start-up only, before the first save.
  void AnnounceOn(const store::ChangeFeed* changes) { changes_ = changes; }

 private:
  Status ReadRow(DsStatus* out) const;

  store::Pool& db_;
  KeySealer sealer_;
  const store::ChangeFeed* changes_ = nullptr;
  mutable std::mutex mu_;  // guards current_ (the pointer only)
  std::shared_ptr<const DsStatus> current_;
};

}  // namespace tw::chat
