// The nearest five sections + their neighbours by the in-memory vector index against sqlite-vec
// (the vector table's query), with this machine's read bandwidth measured in the same run as the
// floor, the index's load time and its memory. The vectors come from a file of float32 rows the
// peers (run.sh: numpy, FAISS) read too.
//
//   vi_bench --vec vec0.so --vectors FILE --rows N --work DIR [--questions 50] [--sql 1]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "knowledge/knowledge.h"
#include "knowledge/tables.h"
#include "knowledge/vector_index.h"
#include "nlp/embedder.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"

namespace fs = std::filesystem;
using namespace tw;

using bench::Clock;

namespace {

constexpr int kDims = knowledge::VectorIndex::kDims;

using bench::Check;
using bench::Ms;
using bench::P50;
using bench::RssKiB;

// Sums `n` floats (four accumulators, the compiler's vectors): a read of memory at full speed.
float SumRange(const float* p, size_t n) {
  // Sixteen separate running sums: the additions within a block do not depend on each other, so
  // they can be done as vectors without changing the order of any one sum.
  float a[16] = {};
  // A tail of fewer than 16 floats is not read; `buf` holds whole rows, so next to its size such a
  // tail is nothing.
  for (size_t i = 0; i + 16 <= n; i += 16) {
    for (int l = 0; l < 16; ++l) a[l] += p[i + l];
  }
  float s = 0;
  for (float x : a) s += x;
  return s;
}

// GB/s reading `bytes` with `threads` threads, best of a few passes.
double Bandwidth(const std::vector<float>& buf, int threads) {
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<float> sums(threads);
    const auto t0 = Clock::now();
    std::vector<std::thread> team;
    // Each thread reads its own equal, contiguous slice; the division rounds down, so a few floats
    // at the end may go unread.
    const size_t per = buf.size() / threads;
    for (int t = 0; t < threads; ++t) team.emplace_back([&, t] { sums[t] = SumRange(buf.data() + t * per, per); });
    for (std::thread& t : team) t.join();
    const double s = Ms(t0, Clock::now()) / 1000;
    // The volatile write uses a result of the pass, so that the summing is not dropped as dead
    // code.
    volatile float sink = sums[0];
    (void)sink;
    // Bytes per second over 1e9, so decimal GB/s. The best pass counts because other load on the
    // machine can only slow a pass down.
    best = std::max(best, buf.size() * sizeof(float) / s / 1e9);
  }
  return best;
}

}  // namespace

// Runs in a fixed order: read the vectors, measure the bandwidth over them, build or reuse the
// SQLite table, bend some stored vectors into questions, load the index in two ways, then time
// each question against both indexes and, unless --sql is 0, the vector table. One table row is
// printed at the end; a failed step ends the process with 1.
int main(int argc, char** argv) {
  std::string vec0, vectors, work = "/tmp";
  size_t rows = 100000;
  int questions = 50;
  bool sql = true;
  bool keep = false;  // keep the table's file for the next run, and use it when it is there
  // Flags come in pairs with their values: a last flag without a value is ignored, and an unknown
  // one is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--vec") vec0 = v;
    else if (k == "--vectors") vectors = v;
    else if (k == "--rows") rows = std::stoul(v);
    else if (k == "--work") work = v;
    else if (k == "--questions") questions = std::stoi(v);
    else if (k == "--sql") sql = v != "0";
    else if (k == "--keep") keep = v != "0";
  }
  Check(store::LoadVecExtension(vec0), "vec0");
  std::vector<float> data(rows * kDims);
  {
    std::ifstream f(vectors, std::ios::binary);
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    // A file shorter than `rows` rows sets the stream's fail state and ends the run; a longer one
    // is fine, its first `rows` rows are used.
    if (!f) {
      std::fprintf(stderr, "cannot read %zu rows from %s\n", rows, vectors.c_str());
      return 1;
    }
  }
  // The floor: reading the vectors once, 1 and 2 threads.
  const double bw1 = Bandwidth(data, 1);
  const double bw2 = Bandwidth(data, 2);
  const double bytes = double(rows) * kDims * sizeof(float);
  // Milliseconds: bytes over GB/s over 1e6. 1e8 bytes at 10 GB/s give 10 ms.
  const double floor1 = bytes / bw1 / 1e6, floor2 = bytes / bw2 / 1e6;

  // The table: documents of 50 sections, rows in order.
  const fs::path db = fs::path(work) / ("vi" + std::to_string(rows) + ".db");
  // The file name carries only the row count, so a kept table fits only runs over the same
  // vectors.
  const bool reuse = keep && fs::exists(db);
  if (!reuse) fs::remove(db);
  store::PoolOptions o;
  o.path = db.string();
  store::Pool pool(o);
  if (!reuse) {
    store::Conn conn;
    Check(pool.Acquire(&conn), "open");
    for (const store::Table& t : knowledge::KnowledgeTables()) Check(conn.ExecScript(t.CreateSQL.c_str()), "schema");
    store::Transaction tx;
    Check(store::Transaction::Begin(conn, &tx), "begin");
    store::Stmt head, body;
    Check(conn.Prepare("insert into knowledge_h(id, name) values(?, ?)", &head), "prep");
    Check(conn.Prepare("insert into knowledge_b(hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                       "values(?,?,?,?,1)", &body), "prep");
    for (size_t i = 0; i < rows; ++i) {
      // Document ids start at 1 and sections at 0: row 120 becomes section 20 of document 3.
      const int hid = static_cast<int>(i / 50 + 1);
      if (i % 50 == 0) {
        head.BindAll(hid, "doc" + std::to_string(hid));
        Check(head.Exec(), "head");
      }
      // The row's floats as raw bytes in memory order, the form the vector column is given here.
      const std::string blob(reinterpret_cast<const char*>(data.data() + i * kDims), kDims * sizeof(float));
      body.BindAll(hid, static_cast<int>(i % 50), "section " + std::to_string(i), store::Blob{blob});
      Check(body.Exec(), "body");
    }
    // Both statements are replaced by empty ones before the commit, so neither outlives the
    // inserts.
    head = store::Stmt();
    body = store::Stmt();
    Check(tx.Commit(), "commit");
    Check(knowledge::InitSectionIndex(pool), "section index");
  }

  // Questions: stored vectors bent a little (near, never equal).
  std::mt19937 rng(17);
  std::normal_distribution<float> gauss;
  std::vector<std::vector<float>> qs;
  // Two questions more than asked for: the first two warm things up and stay out of the timings.
  for (int q = 0; q < questions + 2; ++q) {
    // Steps through the rows by 7919, wrapping at the end: with 10000 rows, question 3 starts from
    // row 23757 % 10000 = 3757.
    std::vector<float> v(data.begin() + (q * 7919 % rows) * kDims, data.begin() + (q * 7919 % rows + 1) * kDims);
    double norm = 0;
    for (float& x : v) {
      x += 0.05f * gauss(rng);
      norm += double(x) * x;
    }
    // `norm` holds the sum of squares, so dividing by its root brings the bent vector back to
    // length 1.
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    qs.push_back(v);
  }

  // The memory figure is the growth between the two readings, so they enclose only the first
  // index; `one` is made after the second reading, or it would be counted too.
  const long rss0 = RssKiB();
  auto t0 = Clock::now();
  knowledge::VectorIndex two(2);
  Check(two.Load(pool), "load");
  const double load_ms = Ms(t0, Clock::now());
  const long rss1 = RssKiB();
  knowledge::VectorIndex one(1);
  t0 = Clock::now();
  // The same table loaded along the kRows path, to set its time beside that of the default load
  // above.
  Check(one.Load(pool, {}, knowledge::VectorIndex::LoadPath::kRows), "load");
  const double load_rows_ms = Ms(t0, Clock::now());

  store::Conn conn;
  Check(pool.Acquire(&conn), "acquire");
  // Fetches the context of every hit and throws it away: only the time matters. Index and SQL hits
  // go through the same step, so their totals compare like with like.
  auto neighbours = [&](const std::vector<knowledge::NearestSection>& hits) {
    for (const knowledge::NearestSection& h : hits) {
      knowledge::KnowledgeSection ks{static_cast<int32_t>(h.rowid), h.hid, h.serialnumber, ""};
      std::vector<knowledge::KnowledgeSection> out;
      Check(knowledge::GetContext(conn, ks, &out), "context");
    }
  };
  std::vector<double> idx1, idx2, idx2nb, sqlnb;
  size_t mismatches = 0;
  store::Stmt near;
  Check(conn.Prepare("select rowid, hid, serialnumber, distance from knowledge_b where sectionvec match ? and k = 5 "
                     "order by distance", &near), "prep");
  for (size_t q = 0; q < qs.size(); ++q) {
    std::vector<knowledge::NearestSection> a, b;
    auto s0 = Clock::now();
    one.Nearest(qs[q].data(), 5, &a);
    auto s1 = Clock::now();
    two.Nearest(qs[q].data(), 5, &b);
    auto s2 = Clock::now();
    neighbours(b);
    auto s3 = Clock::now();
    std::vector<knowledge::NearestSection> c;
    double sql_ms = 0;
    if (sql) {
      auto u0 = Clock::now();
      near.BindAll(store::Blob{nlp::SerializeFloat32(qs[q])});
      bool row = false;
      // Step runs once before the loop and once after each row, so five hits take six calls; the
      // last sets `row` to false. A failing step ends the bench.
      for (Check(near.Step(&row), "near"); row; Check(near.Step(&row), "near")) {
        c.push_back({near.Int(0), static_cast<int32_t>(near.Int(1)), static_cast<int32_t>(near.Int(2)), near.Double(3)});
      }
      // The statement is reset before the context lookups use the same connection, and is ready to
      // be bound for the next question.
      near.Reset();
      neighbours(c);
      sql_ms = Ms(u0, Clock::now());
      // Exact comparison, distances included: the two must agree in order and in every bit of
      // value, not just nearly. Warm-up questions are checked too, as they are skipped only below.
      for (size_t i = 0; i < c.size(); ++i) mismatches += c[i].rowid != b[i].rowid || c[i].distance != b[i].distance;
    }
    if (q < 2) continue;
    idx1.push_back(Ms(s0, s1));
    idx2.push_back(Ms(s1, s2));
    // From the start of the search to the end of the lookups, the span that matches `sql_ms`.
    idx2nb.push_back(Ms(s1, s3));
    if (sql) sqlnb.push_back(sql_ms);
  }
  // The lookup column is the difference of two medians, not a median of its own. Memory turns KiB
  // into MiB and bytes per section: 204800 KiB over 100000 rows print as 200 MiB and 2097 B.
  std::printf("| %zu | %s | %.1f / %.1f GB/s → %.2f / %.2f | %.2f | %.2f | %.2f | %.2f (%.1f× floor₂) | %s | %.0f (by rows %.0f) | %.0f MiB (%.0f B/section) |\n",
              rows, std::string(knowledge::ScanIsaName(two.isa())).c_str(), bw1, bw2, floor1, floor2, P50(idx1),
              P50(idx2), P50(idx2nb) - P50(idx2), P50(idx2nb), P50(idx2nb) / floor2,
              sql ? (std::to_string(P50(sqlnb)).substr(0, 6) + (mismatches ? " MISMATCH" : " (equal)")).c_str() : "–",
              load_ms, load_rows_ms, (rss1 - rss0) / 1024.0, (rss1 - rss0) * 1024.0 / double(rows));
  if (!keep) fs::remove(db);
  return 0;
}
