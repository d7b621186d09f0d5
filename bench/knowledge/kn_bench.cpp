// Knowledge base figures (see run.sh): ingestion of one document against the embedder's own
// batch throughput in the same run, and retrieval latency at several numbers of stored sections
// with the share of cutting + embedding against SQL, the two neighbour paths and the two delete
// paths.
//
//   kn_bench --model DIR --corpus FILE --vec VEC0_SO [--doc-bytes N] [--chunk N] [--overlap N]
//            [--rounds N] [--sizes 1000,10000,100000] [--questions N] [--mmap BYTES]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/routes.h"
#include "knowledge/tables.h"
#include "knowledge/vector_index.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using Clock = std::chrono::steady_clock;

// The result is signed and fractional; Ingestion divides it by 1000 for rates per second and by
// 60000 for MB per minute.
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Nearest-rank percentile on a private copy, so the caller's samples keep their order. The rank
// p·(size−1) is rounded by adding 0.5 and truncating: 50 samples at p = 0.99 give 49.01, index 49,
// the largest; two samples at p = 0.5 give index 1, the higher one. No samples give 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Ends the process with status 1 at the first failed step, so no figure is printed from work that
// did not happen. The timed calls go through it too, at the cost of one status test.
void Check(const Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::exit(1);
  }
}

struct Args {
  std::string model, corpus, vec;
  // An upper bound on the ingested document, which is built from whole corpus lines and so usually
  // ends a little below it.
  size_t doc_bytes = 1 << 20;
  int64_t chunk = 500, overlap = 100;
  int rounds = 2;
  // Numbers of stored sections, not documents; Retrieval puts 50 sections in each document, so
  // 1000 means 20 documents.
  std::vector<int> sizes = {1000, 10000, 100000};
  int questions = 50;
  int64_t mmap = tw::store::kMmapSizeBytes;
};

// Read by NewDb for every pool; main sets it from the arguments before either measurement starts.
int64_t g_mmap = tw::store::kMmapSizeBytes;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped so that no stored section or question is made from an empty one.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The first code points of s, at most n.
std::string Head(const std::string& s, size_t n) {
  size_t i = 0, cps = 0;
  while (i < s.size() && cps < n) {
    // Steps over the lead byte, then the inner loop over its continuation bytes (10xxxxxx), so a
    // character is never cut in half. For the bytes C3 A9 31 and n = 1, i goes to 1, then 2, and
    // the first two bytes are returned.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++cps;
  }
  return s.substr(0, i);
}

// A new database with the knowledge tables and the keyword index the writes fill.
std::unique_ptr<store::Pool> NewDb(const fs::path& file, const nlp::Segmenter& seg) {
  // Each ingestion round uses the same file name, so the previous round's database has to go
  // first; its pool was destroyed when that round's loop body ended.
  fs::remove(file);
  store::PoolOptions o;
  o.path = file.string();
  o.mmap_size = g_mmap;
  auto pool = std::make_unique<store::Pool>(o);
  store::Conn conn;
  Check(pool->Acquire(&conn), "open");
  for (const store::Table& t : knowledge::KnowledgeTables()) Check(conn.ExecScript(t.CreateSQL.c_str()), "schema");
  // Lets go of the connection before InitKeywordIndex is handed the pool.
  conn = store::Conn();
  bool recut = false;
  Check(knowledge::InitKeywordIndex(*pool, seg, &recut), "keyword index");
  return pool;
}

void Ingestion(const Args& a, nlp::Segmenter& seg, const nlp::Embedder& emb, const std::vector<std::string>& lines,
               const fs::path& work) {
  std::string doc;
  for (const std::string& l : lines) {
    // The 1 is the newline added to each line. With a limit of 10 bytes and lines of 4, two lines
    // fill it exactly (5, then 10) and the third ends the loop.
    if (doc.size() + l.size() + 1 > a.doc_bytes) break;
    doc += l + "\n";
  }
  const nlp::TextSplitter splitter(a.chunk, a.overlap);
  std::vector<std::string> sections;
  Check(splitter.Split(doc, &sections), "split");
  const double mb = doc.size() / 1048576.0;
  std::printf("\n## Ingestion: %.2f MB, chunk %lld/%lld, %zu sections\n\n", mb, (long long)a.chunk,
              (long long)a.overlap, sections.size());
  std::printf("| round | embedder alone (EmbedBatch of the cut sections) sec/s | Add (split, cut, embed, write) sec/s | Add MB/min | Add / embedder |\n|---|---|---|---|---|\n");
  std::vector<double> ratios;
  for (int r = 0; r < a.rounds; ++r) {
    std::vector<std::string> cut;
    // Cutting happens before the clock starts, so the first rate is embedding only, while the rate
    // for Add also carries splitting, cutting and writing.
    for (const std::string& s : sections) cut.push_back(seg.WordCutString(s));
    auto t0 = Clock::now();
    std::vector<std::vector<float>> vecs;
    // Uses the knowledge code's own batch size, so the baseline is measured on batches of that
    // size; the last batch may be shorter.
    for (size_t i = 0; i < cut.size(); i += knowledge::kEmbedBatchSections) {
      std::vector<std::string> batch(cut.begin() + i, cut.begin() + std::min(cut.size(), i + knowledge::kEmbedBatchSections));
      Check(emb.EmbedBatch(batch, &vecs), "embed");
    }
    auto t1 = Clock::now();
    // Creating the database and its indexes falls between t1 and t2 and is counted in neither
    // rate.
    auto pool = NewDb(work / "ingest.db", seg);
    Check(knowledge::InitSectionIndex(*pool), "index");
    knowledge::Knowledge k;
    k.Name = "doc" + std::to_string(r);
    k.Content.TxtContent = doc;
    k.CreateUser.UserID = 1;
    auto t2 = Clock::now();
    const knowledge::Services writer{.db = pool.get(), .segmenter = &seg, .embedder = &emb, .splitter = &splitter};
    if (!knowledge::Add(writer, &k).ok()) std::exit(1);
    auto t3 = Clock::now();
    const double emb_rate = sections.size() / (Ms(t0, t1) / 1000);
    const double add_rate = sections.size() / (Ms(t2, t3) / 1000);
    // Both rates divide the same section count, so the ratio is embedding time over Add time: 10 s
    // against 12.5 s gives 0.80.
    ratios.push_back(add_rate / emb_rate);
    std::printf("| %d | %.1f | %.1f | %.2f | %.2f |\n", r + 1, emb_rate, add_rate, mb / (Ms(t2, t3) / 60000),
                add_rate / emb_rate);
  }
  std::printf("\nmedian Add / embedder: %.2f\n", Pct(ratios, 0.5));
}

void Retrieval(const Args& a, nlp::Segmenter& seg, const nlp::Embedder& emb, const std::vector<std::string>& lines,
               const fs::path& work) {
  std::printf("\n## Retrieval (cut + embed + nearest 5 + neighbours), %d questions each, mmap_size %lld\n\n",
              a.questions, static_cast<long long>(a.mmap));
  std::printf("| sections | p50 ms | p99 ms | cut+embed p50 ms | SQL p50 ms | with the vector index: p50 ms | p99 ms | neighbours of 5 hits: rowid path ms | filter path ms | delete 50 sections: index ms | scan ms |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  // The fixed seed repeats the same vectors on every run with the same sizes. The generator
  // carries on from one size to the next, so changing the list changes the later data.
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss;
  const int dim = emb.dim();
  for (int n : a.sizes) {
    auto pool = NewDb(work / ("retrieve" + std::to_string(n) + ".db"), seg);
    {
      store::Conn conn;
      Check(pool->Acquire(&conn), "acquire");
      // One transaction holds all the rows, which spares a commit for each of up to 100000
      // inserts.
      store::Transaction tx;
      Check(store::Transaction::Begin(conn, &tx), "begin");
      store::Stmt head, body;
      Check(conn.Prepare("insert into knowledge_h(id, name) values(?, ?)", &head), "prep");
      Check(conn.Prepare("insert into knowledge_b(hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                         "values(?,?,?,?,1)", &body), "prep");
      std::vector<float> v(dim);
      for (int i = 0; i < n; ++i) {
        // Row i = 137 becomes serial number 37 of document 3. The neighbour lookups below rebuild
        // ids with the same arithmetic, so the two must change together.
        const int hid = i / 50 + 1;
        if (i % 50 == 0) {
          head.BindAll(hid, "doc" + std::to_string(hid));
          Check(head.Exec(), "head");
        }
        // Normal components scaled to length 1 give directions spread evenly over the sphere;
        // these vectors have nothing to do with the text stored beside them.
        double norm = 0;
        for (float& x : v) {
          x = gauss(rng);
          norm += double(x) * x;
        }
        for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
        body.BindAll(hid, i % 50, Head(lines[i % lines.size()], 300), store::Blob{nlp::SerializeFloat32(v)});
        Check(body.Exec(), "body");
      }
      // Both statements are released before the commit.
      head = store::Stmt();
      body = store::Stmt();
      Check(tx.Commit(), "commit");
    }
    // The rows were written with plain SQL rather than through Add, so the section index is set up
    // once they are all in place, and the in-memory vectors are loaded after that.
    Check(knowledge::InitSectionIndex(*pool), "index");
    knowledge::VectorIndex vectors;
    Check(vectors.Load(*pool), "vector index");

    std::vector<double> total, embed, sql, nb_rowid, nb_filter, indexed;
    // Two extra questions run first as warm-up and are left out of the samples.
    for (int q = 0; q < a.questions + 2; ++q) {
      const std::string question = Head(lines[(q * 7919) % lines.size()], 30);
      auto t0 = Clock::now();
      std::vector<float> v;
      Check(emb.Embed(seg.WordCutString(question), &v), "embed");
      auto t1 = Clock::now();
      std::string ctx;
      Check(knowledge::QueryContent(*pool, seg, emb, question, &ctx), "query");
      auto t2 = Clock::now();
      // The whole question (cut + embed + nearest five + neighbours) with the in-memory index.
      std::string ctx_indexed;
      Check(knowledge::QueryContent(*pool, seg, emb, question, &ctx_indexed, &vectors), "query");
      // A differing answer is only reported on stderr; the run goes on and its times still count.
      if (ctx_indexed != ctx) std::fprintf(stderr, "the vector index answered otherwise than the table\n");
      auto t3 = Clock::now();
      if (q < 2) continue;  // warm-up
      indexed.push_back(Ms(t2, t3));
      embed.push_back(Ms(t0, t1));
      total.push_back(Ms(t1, t2));
      // QueryContent cuts and embeds the question again, so the separately timed embedding is
      // subtracted to estimate the SQL share: 11 ms less 8 ms leaves 3 ms.
      sql.push_back(Ms(t1, t2) - Ms(t0, t1));
      // Only questions 2 to 11 time the neighbour paths, at most ten samples each.
      if (q < 12) {
        // The neighbour lookups of five stored sections by both paths.
        store::Conn conn;
        Check(pool->Acquire(&conn), "acquire");
        for (auto path : {knowledge::NeighbourPath::kRowid, knowledge::NeighbourPath::kFilter}) {
          auto s0 = Clock::now();
          for (int h = 0; h < 5; ++h) {
            // Both paths get the same five hits. With n = 1000, q = 2 and h = 1 this is 1239 %
            // 1000 = 239: section id 240, document 5, serial number 39. The id i + 1 relies on the
            // fresh table numbering its rows from 1 in insertion order.
            const int i = (q * 131 + h * 977) % n;
            knowledge::KnowledgeSection hit{i + 1, i / 50 + 1, i % 50, ""};
            std::vector<knowledge::KnowledgeSection> out;
            Check(knowledge::GetContext(conn, hit, &out, path), "context");
          }
          (path == knowledge::NeighbourPath::kRowid ? nb_rowid : nb_filter).push_back(Ms(s0, Clock::now()));
        }
      }
    }
    // Deletes: one document through its index entry, another after its entry was removed.
    double del_index = 0, del_scan = 0;
    // Deletes documents 2 and 3, which both hold their full 50 sections only when n is at least
    // 150.
    for (int which = 0; which < 2; ++which) {
      const int hid = 2 + which;
      store::Conn conn;
      Check(pool->Acquire(&conn), "acquire");
      if (which == 1) Check(conn.Exec("delete from knowledge_bidx where hid=?", hid), "unindex");
      knowledge::Knowledge k;
      k.ID = hid;
      store::Stmt q;
      bool found = false;
      Check(conn.QueryRow("select ts from knowledge_h where id=?", &q, &found, hid), "ts");
      k.Ts = q.Text(0);
      // The statement is released before its connection, and both before the clock starts and Del
      // works on the pool.
      q = store::Stmt();
      conn = store::Conn();
      auto s0 = Clock::now();
      if (!knowledge::Del(*pool, &k, 1).ok()) std::exit(1);
      (which == 0 ? del_index : del_scan) = Ms(s0, Clock::now());
    }
    // The SQL column is the median of the per-question differences, not the difference of the two
    // medians. The two delete times are single measurements.
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f |\n", n, Pct(total, 0.5),
                Pct(total, 0.99), Pct(embed, 0.5), Pct(sql, 0.5), Pct(indexed, 0.5), Pct(indexed, 0.99), Pct(nb_rowid, 0.5), Pct(nb_filter, 0.5), del_index, del_scan);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // Options are read strictly as key and value pairs; an unknown key is passed over together with
  // its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--model") a.model = v;
    else if (k == "--corpus") a.corpus = v;
    else if (k == "--vec") a.vec = v;
    else if (k == "--doc-bytes") a.doc_bytes = std::stoul(v);
    else if (k == "--chunk") a.chunk = std::stoll(v);
    else if (k == "--overlap") a.overlap = std::stoll(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
    else if (k == "--questions") a.questions = std::stoi(v);
    else if (k == "--mmap") a.mmap = std::stoll(v);
    else if (k == "--sizes") {
      // The given list replaces the defaults; an empty value leaves no sizes, and Retrieval is
      // then skipped.
      a.sizes.clear();
      std::stringstream ss(v);
      for (std::string p; std::getline(ss, p, ',');) a.sizes.push_back(std::stoi(p));
    }
  }
  g_mmap = a.mmap;
  Check(store::LoadVecExtension(a.vec), "sqlite-vec");
  std::unique_ptr<nlp::Embedder> emb;
  Check(nlp::Embedder::Open(a.model, &emb), "model");
  const nlp::SegData* data = nullptr;
  Check(nlp::LoadBuiltinSegData(&data), "segmenter data");
  nlp::Segmenter seg(*data);
  const std::vector<std::string> lines = ReadLines(a.corpus);
  // Retrieval takes line numbers modulo the number of lines, so an empty corpus must stop here.
  if (lines.empty()) Check(Status::Error("empty corpus"), "corpus");
  // The process id keeps the databases of runs going on at the same time apart.
  const fs::path work = fs::temp_directory_path() / ("kn_bench_" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (a.rounds > 0) Ingestion(a, seg, *emb, lines, work);
  if (!a.sizes.empty()) Retrieval(a, seg, *emb, lines, work);
  fs::remove_all(work);
  return 0;
}
