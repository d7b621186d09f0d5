// Loading of the sqlite-vec extension (vec0.so) and its registration as an automatic SQLite
// extension, so that every connection opened afterwards has the vec0 module.
//
// Thread safety: call on the start-up thread before any connection is opened. Registration is
// process-wide and happens at most once; later calls with any path succeed without effect.
#pragma once

#include <string>

#include "core/status.h"

namespace tw::store {

// Default location of the extension: vec0.so beside the executable.
std::string DefaultVecLibraryPath();

// dlopens `library_path`, finds sqlite3_vec_init and registers it with sqlite3_auto_extension.
// A missing or unloadable library fails with a message that names the path and the loader's
// reason.
Status LoadVecExtension(const std::string& library_path);

}  // namespace tw::store
