// Seed data of a new database: the system information row with the key pair, the system roles,
// the administrator, the menu tree and the roles' rights on it, the provider settings row and the
// landing page row. Each step guards itself so that re-running it on a resumed first start adds
// nothing twice, and each runs in one transaction so that a step that fails half-way leaves
// nothing behind and is done in full on the next start.
//
// Thread safety: the steps run on the start-up thread only. The menu lists are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "store/sqlite_db.h"

namespace tw::store {

// What the seed steps take from outside.
struct SeedOptions {
  // The administrator's first password (initial_admin_password); empty makes initSysUser fail.
  std::string admin_password;
  // The provider base address written into dsparams.url.
  std::string provider_base_url;
  // Source of the database identifier (the server's identifier generator).
  std::function<int64_t()> new_id;
  // Makes the key pair of password transport (private, public PEM text).
  std::function<Status(std::string* private_pem, std::string* public_pem)> new_key_pair;
  // The stored form of a password (the administrator's first one).
  std::function<Status(std::string_view password, std::string* stored)> hash_password;
};

// One menu entry of the web front end, with its JSON field names for the answers that list it.
struct SystemMenu {
  int32_t ID = 0;
  int32_t FatherID = 0;
  std::string Title;
  std::string Path;
  std::string Icon;
  std::string Component;
  bool Selected = false;
  bool Indeterminate = false;
  std::string AddFromVersion;

  static constexpr std::string_view kRecordName = "SystemMenu";
  template <class V>
  static void Fields(V& v) {
    v("id", &SystemMenu::ID);
    v("fatherid", &SystemMenu::FatherID);
    v("title", &SystemMenu::Title);
    v("path", &SystemMenu::Path);
    v("icon", &SystemMenu::Icon);
    v("component", &SystemMenu::Component);
    v("selected", &SystemMenu::Selected);
    v("indeterminate", &SystemMenu::Indeterminate);
    v("AddFromVersion", &SystemMenu::AddFromVersion);
  }
};

// All menu entries, in the order they are seeded and answered.
const std::vector<SystemMenu>& SysFunctionList();
// The entries the public role may see.
const std::vector<SystemMenu>& PublicFunctionList();

// Identifiers of the seeded roles and administrator.
inline constexpr int32_t kAdminRoleId = 10000;
inline constexpr int32_t kPublicRoleId = 10001;
inline constexpr int32_t kAdminUserId = 10000;

// The guard of the seed steps: runs a count query.
enum class RecordCheck { kRowsPresent, kNoRows, kFailed };
RecordCheck checkRecord(const Conn& conn, const std::string& label, const char* count_sql, Status* error);

// The seed steps, one per table (see Tables()).
Status initSysInfo(const Conn& conn, const SeedOptions& options);
Status initSysrole(const Conn& conn, const SeedOptions& options);
Status initSysUser(const Conn& conn, const SeedOptions& options);
Status initSysMenu(const Conn& conn, const SeedOptions& options);
Status initSysUserRole(const Conn& conn, const SeedOptions& options);
Status initSysRoleMenu(const Conn& conn, const SeedOptions& options);
Status initDsParams(const Conn& conn, const SeedOptions& options);
Status initLandingPage(const Conn& conn, const SeedOptions& options);
Status simpleInitTable(const Conn& conn, const SeedOptions& options);

}  // namespace tw::store
