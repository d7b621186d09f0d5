// The process-wide database: start-up (load sqlite-vec, open the pool, check, create and seed,
// load the key pair), the pool every data operation leases from, and shutdown.
//
// Thread safety: Init and Close run on the start-up thread, before the server accepts requests
// and after it stopped. Between them Db() may be used from any thread (the pool locks itself).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/config.h"
#include "core/status.h"
#include "store/seed.h"
#include "store/sqlite_db.h"

namespace tw::store {

struct InitOptions {
  // The database file; relative paths are taken from the working folder.
  std::string db_path = std::string(kDbFileName);
  // The sqlite-vec library; empty means vec0.so beside the executable.
  std::string vec_library;
  SeedOptions seed;
};

// Start-up of the database, in this order: register sqlite-vec as an automatic extension, open
// the pool and ping it, CheckDbInit, CreateTable when the database is not complete, InitRsa.
// Any failure logs its line and returns the error; the pool is then closed again.
// REQUIRES: no pool is open (Init not called, or Close called since).
Status Init(const InitOptions& options);
// The same with the seed values of the configuration (initial_admin_password,
// deepseek_base_url) and the process's identifier generator (snowflake::Generate) as the source
// of the database identifier.
Status Init(const std::string& db_path, const config::AppConfig& cfg);

// Closes the pool. REQUIRES: every lease has been returned. Safe to call when not open.
void Close();

// The pool. REQUIRES: between a successful Init and Close.
Pool& Db();
// True between a successful Init and Close.
bool IsOpen();

// Whether the database is complete (sysinfo exists and holds one non-null isFinish, which is 1).
// An error means the check itself failed; *complete is then false.
Status CheckDbInit(const Conn& conn, bool* complete);

// Creates the missing tables, runs every seed step in table order and marks the database
// complete. Stops at the first failure with its error.
Status CreateTable(const Conn& conn, const SeedOptions& seed);

// Loads the key pair from sysinfo into the process-wide key holder (auth::KeyHolder()).
Status InitRsa(const Conn& conn);

}  // namespace tw::store
