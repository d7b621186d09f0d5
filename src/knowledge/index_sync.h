// Keeping the in-memory vector indexes of a server in step with knowledge_b when another server
// sharing the database wrote it: the other server announces "kn:add:<hid>", "kn:edit:<hid>" or
// "kn:del:<hid>" with its commit, and this one makes its indexes hold what the table holds for
// that document now; after a lost announcement channel, for every document.
//
// A section row is never changed in place (an edit deletes a document's rows and writes new ones),
// so the rows are compared by rowid: rows the index holds that the table no longer has are
// dropped, rows the table has that the index lacks are read with their vectors and added. A
// document whose rows are already there (a change this server made itself, or one applied
// before) changes nothing.
//
// Thread safety: runs under the vector index's write lock (LockWrites), as this server's own
// writes apply, so both reach the index in commit order; may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tw::store { class Pool; }

namespace tw::knowledge {

class VectorIndex;
class ApproxIndex;

// Makes `vectors` (and `approx` when not null) hold knowledge_b's rows of document `hid`, or of
// every document when `hid` is 0. *added and *removed (optional) receive how many rows changed.
Status SyncVectors(store::Pool& db, VectorIndex& vectors, ApproxIndex* approx, int32_t hid,
                   size_t* added = nullptr, size_t* removed = nullptr);

// The notice of a write of document `hid`: "kn:<op>:<hid>" (op: add, edit, del).
std::string DocumentNotice(std::string_view op, int32_t hid);
// The document a knowledge notice names; false for another notice.
bool ParseDocumentNotice(std::string_view what, int32_t* hid);

}  // namespace tw::knowledge
