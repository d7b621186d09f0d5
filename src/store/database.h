// Start-up of the database: load sqlite-vec, open the pool, check, create and seed, hand the
// stored key pair to its loader. The pool it makes is the one every data operation leases from;
// start-up owns it and passes it on.
//
// Thread safety: Init runs on the start-up thread. The pool it makes may be used from any thread
// (it locks itself) and is destroyed after the server has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <memory>
#include <vector>

#include "core/status.h"
#include "store/schema.h"
#include "store/seed.h"
#include "store/sqlite_db.h"

namespace tw::store {

struct InitOptions {
  // SQLite (the default) or PostgreSQL.
  Backend backend = Backend::kSqlite;
  // The database file; relative paths are taken from the working folder.
  std::string db_path = std::string(kDbFileName);
  // PostgreSQL: the libpq connection string (config postgres_dsn).
  std::string postgres_dsn;
  // The sqlite-vec library; empty means vec0.so beside the executable.
  std::string vec_library;
  SeedOptions seed;
  // The definitions of the tables other modules own, each put at its name's place in the creation
  // order (see schema.h); knowledge::UseKnowledgeTables adds knowledge_h and knowledge_b. A fresh
  // database cannot be created without them.
  std::vector<Table> module_tables;
  // Takes the stored key pair (private, public PEM text) into whatever holds it for the server;
  // an error stops start-up. Required.
  std::function<Status(std::string private_pem, std::string public_pem)> load_key_pair;
  // The last step, once the key pair is loaded: reads the settings that other modules keep from
  // the open pool (the provider settings). Optional; an error stops start-up.
  std::function<Status(Pool& pool)> load_settings;
};

// Mode of tidewell.db and of its -wal and -shm files (private key, password hashes).
inline constexpr unsigned kDbFileMode = 0600;

// Advisory lock that PostgreSQL start-up holds while it checks, creates and seeds the database,
// so that servers starting together seed it once.
inline constexpr int64_t kSeedLockKey = 0x7477736565640001;

// Runs a script that creates what a module keeps beside the seeded tables when it is missing
// ("create table if not exists ..." and its first rows), at start-up. On PostgreSQL it runs in a
// transaction of its own under the seed lock: servers starting together would otherwise all
// create the table, and the losers fail on PostgreSQL's catalog instead of finding it there. On
// SQLite it runs as it is. Not for a connection inside a transaction.
Status EnsureSchema(const Conn& conn, const char* script);

// Connections a PostgreSQL pool opens at most (the server's max_connections is shared by every
// server on it).
inline constexpr int kPgMaxOpenConns = 32;

// Start-up of the database, in this order: register sqlite-vec as an automatic extension, create
// the file with kDbFileMode when it is missing (an existing file and its -wal / -shm lose the
// bits of group and others), open the pool and ping it, CheckDbInit, CreateTable when the
// database is not complete, InitRsa, load_settings.
// Any failure logs its line and returns the error; the pool is then closed again. On success
// *pool holds the open pool.
// On PostgreSQL there is no extension and no file: the pool connects to postgres_dsn, and the
// check, creation, seed and key pair steps run under kSeedLockKey.
Status Init(const InitOptions& options, std::unique_ptr<Pool>* pool);

// Whether the database is complete (sysinfo exists and holds one non-null isFinish, which is 1).
// An error means the check itself failed; *complete is then false.
Status CheckDbInit(const Conn& conn, bool* complete);

// Creates the missing tables (the store's own and `module_tables` in their places, see
// OrderTables), runs every seed step in table order and marks the database complete. Stops at
// the first failure with its error.
Status CreateTable(const Conn& conn, const std::vector<Table>& module_tables, const SeedOptions& seed);

// Reads the key pair from sysinfo and hands it to `load` (see InitOptions::load_key_pair).
// PostgreSQL: claims `machine_id` (the identifier generator's node number) for this server with a
// session advisory lock (kMachineLockBase + machine_id) on a connection leased into *held, which
// the server keeps until it stops; the lock goes with the connection, so a server that died
// frees it. Fails when another live server on the same database holds that number: two servers
// with one node number would hand out the same identifiers.
inline constexpr int64_t kMachineLockBase = 0x74776d6163680000;
Status HoldMachineId(Pool& pool, int64_t machine_id, Conn* held);

// PostgreSQL: moves every identity column's sequence past the largest key stored, as SQLite's
// AUTOINCREMENT continues after rows inserted with their own keys (the seeded roles and
// administrator, or rows copied in).
Status SyncIdentities(const Conn& conn);

Status InitRsa(const Conn& conn,
               const std::function<Status(std::string private_pem, std::string public_pem)>& load);

}  // namespace tw::store
