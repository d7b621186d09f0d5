// Bringing the in-memory vector indexes in step with knowledge_b after another server's write.
#include "knowledge/index_sync.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knowledge/approx_index.h"
#include "knowledge/vector_index.h"
#include "store/sqlite_db.h"

namespace tw::knowledge {
namespace {

constexpr char kDocRowsSql[] = "select rowid, hid, serialnumber from knowledge_b where hid=?";
constexpr char kAllRowsSql[] = "select rowid, hid, serialnumber from knowledge_b";
constexpr char kVectorSql[] = "select sectionvec from knowledge_b where rowid=?";
constexpr size_t kRowBytes = VectorIndex::kDims * sizeof(float);

}  // namespace

// Op "x" and hid 42 give "kn:x:42". The op must hold no colon, as ParseDocumentNotice takes the
// number from after the first colon behind the prefix.
std::string DocumentNotice(std::string_view op, int32_t hid) {
  return "kn:" + std::string(op) + ":" + std::to_string(hid);
}

// The number must fill the rest of the text and fit an int32_t: "kn:x:42" gives 42, while
// "kn:x:42a", "kn:x:" and "kn:x:2147483648" are refused. Zero is refused too, since SyncVectors
// reads hid 0 as all documents. On false, *hid is left as it was.
bool ParseDocumentNotice(std::string_view what, int32_t* hid) {
  if (what.substr(0, 3) != "kn:") return false;
  const size_t colon = what.find(':', 3);
  if (colon == std::string_view::npos) return false;
  const std::string_view digits = what.substr(colon + 1);
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 0) return false;
  *hid = v;
  return true;
}

Status SyncVectors(store::Pool& db, VectorIndex& vectors, ApproxIndex* approx, int32_t hid, size_t* added,
                   size_t* removed) {
  // The connection first: this server's writers hold a connection while they wait for the lock.
  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) return st;
  // Held until the return, so no write of this server can slip in between reading the table and
  // applying the difference. Taken before the connection, it could deadlock with a writer once the
  // pool is empty.
  const std::unique_lock<std::mutex> order = vectors.LockWrites();

  std::vector<IndexedSection> table;
  {
    store::Stmt q;
    Status st = conn.Prepare(hid != 0 ? kDocRowsSql : kAllRowsSql, &q);
    if (st.ok() && hid != 0) q.BindAll(hid);
    for (bool row = true; st.ok();) {
      if (st = q.Step(&row); !st.ok() || !row) break;
      IndexedSection s;
      s.rowid = q.Int(0);
      s.hid = static_cast<int32_t>(q.Int(1));
      s.serialnumber = static_cast<int32_t>(q.Int(2));
      table.push_back(s);
    }
    if (!st.ok()) return st;
  }
  std::unordered_set<int64_t> in_table;
  in_table.reserve(table.size());
  for (const IndexedSection& s : table) in_table.insert(s.rowid);

  VectorIndex::Change change;
  std::unordered_set<int64_t> held;
  // Rows are compared by rowid alone: with 1, 2, 4 in the table and 1, 2, 3 in memory, 3 is
  // removed, 4 is added, and 1 and 2 stay as they are. With a hid, other documents' rows must be
  // passed over, or they would count as removed.
  for (const IndexedSection& s : vectors.Rows()) {
    if (hid != 0 && s.hid != hid) continue;
    held.insert(s.rowid);
    if (in_table.count(s.rowid) == 0) change.removed.push_back(s.rowid);
  }
  for (const IndexedSection& s : table) {
    if (held.count(s.rowid) == 0) change.added.push_back(s);
  }
  // Comes before the vectors are sized and read, as both go by the length and order of
  // change.added.
  if (Status st = VectorIndex::ReadPlaces(conn, &change.added); !st.ok()) return st;
  change.vectors.resize(change.added.size() * VectorIndex::kDims);
  {
    store::Stmt q;
    if (Status st = conn.Prepare(kVectorSql, &q); !st.ok()) return st;
    for (size_t i = 0; i < change.added.size(); ++i) {
      q.BindAll(change.added[i].rowid);
      bool found = false;
      if (Status st = q.Step(&found); !st.ok()) return st;
      // A row that is gone by now gives an empty view and fails the length check like a damaged
      // one. Nothing has been applied yet, so an error leaves both indexes untouched.
      const std::string_view vec = found ? q.BlobView(0) : std::string_view();
      if (vec.size() != kRowBytes) {
        return Status::Error("vector index: row " + std::to_string(change.added[i].rowid) + " has a vector of " +
                             std::to_string(vec.size()) + " bytes");
      }
      // Row i starts at float i * kDims, in step with change.added. Copied before the reset
      // because the view does not own its bytes.
      std::memcpy(change.vectors.data() + i * VectorIndex::kDims, vec.data(), kRowBytes);
      q.Reset();
    }
  }
  if (!change.added.empty() || !change.removed.empty()) {
    vectors.Apply(change);
    if (approx != nullptr) approx->Apply(change);
  }
  if (added != nullptr) *added = change.added.size();
  if (removed != nullptr) *removed = change.removed.size();
  return Status::OK();
}

}  // namespace tw::knowledge
