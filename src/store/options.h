// Limits and defaults of the persistent store, in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/config.h"

namespace tw::store {

// File name of the database, relative to the working folder.
inline constexpr std::string_view kDbFileName = "tidewell.db";
// Connections kept open while unused.
inline constexpr int kMaxIdleConns = 10;
// Connections open at once; a caller beyond this waits for one to be returned.
inline constexpr int kMaxOpenConns = 100;
// How long a statement waits for a lock held by another connection before "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;
// Bytes of the database file each connection reads through a memory map instead of read calls.
// A nearest-neighbour search reads every stored vector; mapped, a k=5 search over 100k sections
// took a quarter of the time it took with reads into the page cache (a larger page cache gained
// nothing more once the file was mapped, and would cost its size per pooled connection).
inline constexpr int64_t kMmapSizeBytes = int64_t{1} << 30;
// Schema version written into sysinfo at creation.
inline constexpr std::string_view kDbVersion = "1.0.0";
// File name of the sqlite-vec extension, looked for beside the executable.
inline constexpr std::string_view kVecLibraryName = "vec0.so";
// Entry point of the sqlite-vec extension.
inline constexpr std::string_view kVecEntryPoint = "sqlite3_vec_init";
// Default provider base address written by the dsparams seed when config leaves it empty.
using config::kDefaultProviderBaseUrl;

// Person cache: lifetime of an entry and the period of the sweep.
inline constexpr std::chrono::seconds kPersonCacheLifetime{7200};
inline constexpr std::chrono::milliseconds kCacheSweepInterval{1000};

}  // namespace tw::store
