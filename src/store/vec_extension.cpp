/*
 * Loads a shared library and registers its entry point with SQLite, holding one mutex from the
 * flag check to the end so that concurrent callers cannot register twice. The flag is set only
 * after loading, lookup and registration succeed, so a failed call can be repeated.
 */
#include "store/vec_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include "core/platform.h"
#include "store/options.h"

namespace tw::store {
namespace {

std::mutex g_mu;
bool g_registered = false;  // guarded by g_mu; the library stays loaded for the process's life

}  // namespace

std::string DefaultVecLibraryPath() {
  std::string dir = platform::ExecutableDir();
  // An empty directory gives "./" plus the name; the slash makes dlopen take it as a path instead
  // of searching the system's library directories.
  return (dir.empty() ? std::string(".") : dir) + "/" + std::string(kVecLibraryName);
}

Status LoadVecExtension(const std::string& library_path) {
  // F_OK tests existence only: a file that exists but cannot be loaded fails at dlopen, with the
  // loader's reason.
  if (access(library_path.c_str(), F_OK) != 0) {
    return Status::Error("sqlite-vec library not found at " + library_path +
                         " (run scripts/setup.sh and rebuild)");
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_registered) return Status::OK();
  // RTLD_NOW makes unresolved symbols fail here, not later in a query.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Status::Error("cannot load sqlite-vec library " + library_path + ": " +
                         (why != nullptr ? why : "unknown error"));
  }
  void* entry = dlsym(handle, std::string(kVecEntryPoint).c_str());
  if (entry == nullptr) {
    dlclose(handle);
    return Status::Error("sqlite-vec library " + library_path + " has no entry point " +
                         std::string(kVecEntryPoint));
  }
  // sqlite3_auto_extension takes the entry point as a plain function pointer; it calls it with
  // the extension's real signature.
  using Entry = void (*)();
  Entry fn = reinterpret_cast<Entry>(entry);
  int rc = sqlite3_auto_extension(fn);
  if (rc != SQLITE_OK) {
    return Status::Error("sqlite3_auto_extension failed: " + std::string(sqlite3_errstr(rc)));
  }
  g_registered = true;
  return Status::OK();
}

}  // namespace tw::store
