// The approximate index (knowledge::ApproxIndex over hnswlib) against the exact in-memory index it
// is built from: the build's time and memory, the search's p50 and recall@5 against the exact
// five (a section counts as found when it is as near as the exact fifth). The vectors come from a file of float32 rows, the questions from FILE.questions (run.sh
// hands hnswlib from Python the same files and settings).
//
//   approx_bench --vectors FILE --rows N [--m 16] [--efc 200] [--ef 64] [--threads 2]
//   approx_bench --embed --model DIR --corpus FILE --rows N --vectors FILE [--chunk 300]
//       writes the vectors of N sections (0: all) of the corpus (the text splitter's sections, cut and
//       embedded as the server embeds them) to FILE, and of 52 questions (the first 30 characters
//       of paragraphs from the corpus's end, not among those sections) to FILE.questions; prints N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/approx_index.h"
#include "bench_util.h"
#include "knowledge/knowledge.h"
#include "knowledge/vector_index.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"

using namespace tw;

using bench::Clock;

namespace {

constexpr int kDims = knowledge::VectorIndex::kDims;
constexpr int kQuestions = 52;

using bench::Check;
using bench::Ms;
using bench::P50;
using bench::RssKiB;

std::string Head(const std::string& s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

void WriteVectors(std::ofstream& f, const std::vector<std::vector<float>>& vecs) {
  for (const std::vector<float>& v : vecs) {
    if (v.size() != static_cast<size_t>(kDims)) Check(Status::Error("model width is not 512"), "embed");
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
}

int Embed(const std::string& model, const std::string& corpus, size_t rows, int64_t chunk, const std::string& out) {
  std::unique_ptr<nlp::Embedder> emb;
  Check(nlp::Embedder::Open(model, &emb), "model");
  const nlp::SegData* data = nullptr;
  Check(nlp::LoadBuiltinSegData(&data), "segmenter data");
  nlp::Segmenter seg(*data);
  std::vector<std::string> lines;
  {
    std::ifstream in(corpus);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  if (lines.size() < kQuestions * 2) Check(Status::Error("corpus too small"), "corpus");
  // The questions' paragraphs are kept out of the sections.
  const size_t body = lines.size() - kQuestions;
  std::string doc;
  for (size_t i = 0; i < body; ++i) doc += lines[i] + "\n";
  const nlp::TextSplitter splitter(chunk, 0);
  std::vector<std::string> sections;
  Check(splitter.Split(doc, &sections), "split");
  // --rows 0: every section of the corpus.
  if (rows == 0) rows = sections.size();
  if (sections.size() < rows) {
    std::fprintf(stderr, "the corpus gives %zu sections, fewer than %zu\n", sections.size(), rows);
    return 1;
  }
  sections.resize(rows);
  std::ofstream f(out, std::ios::binary);
  const auto t0 = Clock::now();
  std::vector<std::vector<float>> vecs;
  for (size_t i = 0; i < sections.size(); i += knowledge::kEmbedBatchSections) {
    std::vector<std::string> batch;
    for (size_t j = i; j < std::min(sections.size(), i + knowledge::kEmbedBatchSections); ++j) {
      batch.push_back(seg.WordCutString(sections[j]));
    }
    Check(emb->EmbedBatch(batch, &vecs), "embed");
    WriteVectors(f, vecs);
  }
  std::vector<std::string> questions;
  for (size_t i = body; i < lines.size(); ++i) questions.push_back(seg.WordCutString(Head(lines[i], 30)));
  Check(emb->EmbedBatch(questions, &vecs), "embed");
  std::ofstream q(out + ".questions", std::ios::binary);
  WriteVectors(q, vecs);
  std::printf("%zu\n", rows);
  std::fprintf(stderr, "embedded %zu sections in %.0f s\n", rows, Ms(t0, Clock::now()) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vectors, model, corpus;
  size_t rows = 100000;
  int64_t chunk = 300;
  bool embed = false;
  knowledge::ApproxIndex::Options o;
  o.build_threads = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--embed") {
      embed = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    if (k == "--vectors") vectors = v;
    else if (k == "--rows") rows = std::stoul(v);
    else if (k == "--model") model = v;
    else if (k == "--corpus") corpus = v;
    else if (k == "--chunk") chunk = std::stoll(v);
    else if (k == "--m") o.m = std::stoi(v);
    else if (k == "--efc") o.ef_construction = std::stoi(v);
    else if (k == "--ef") o.ef = std::stoi(v);
    else if (k == "--threads") o.build_threads = std::stoi(v);
  }
  if (embed) return Embed(model, corpus, rows, chunk, vectors);

  // The exact index, filled a slice at a time as the store's writes fill it.
  knowledge::VectorIndex exact(2);
  {
    std::ifstream f(vectors, std::ios::binary);
    constexpr size_t kSlice = 100000;
    for (size_t at = 0; at < rows; at += kSlice) {
      const size_t n = std::min(kSlice, rows - at);
      knowledge::VectorIndex::Change c;
      c.vectors.resize(n * kDims);
      f.read(reinterpret_cast<char*>(c.vectors.data()), static_cast<std::streamsize>(c.vectors.size() * sizeof(float)));
      if (!f) {
        std::fprintf(stderr, "cannot read %zu rows from %s\n", rows, vectors.c_str());
        return 1;
      }
      for (size_t i = 0; i < n; ++i) {
        const int64_t rowid = static_cast<int64_t>(at + i + 1);
        c.added.push_back({rowid, static_cast<int32_t>(rowid / 50 + 1), static_cast<int32_t>(rowid % 50),
                           (rowid - 1) / 1024 + 1, static_cast<int32_t>((rowid - 1) % 1024)});
      }
      auto lock = exact.LockWrites();
      exact.Apply(c);
    }
  }
  std::vector<float> qs(kQuestions * kDims);
  {
    std::ifstream f(vectors + ".questions", std::ios::binary);
    f.read(reinterpret_cast<char*>(qs.data()), static_cast<std::streamsize>(qs.size() * sizeof(float)));
    if (!f) {
      std::fprintf(stderr, "cannot read %d questions from %s.questions\n", kQuestions, vectors.c_str());
      return 1;
    }
  }

  const long rss0 = RssKiB();
  knowledge::ApproxIndex approx(o);
  approx.Start(exact);
  if (!approx.WaitCurrent()) {
    std::fprintf(stderr, "the approximate index failed\n");
    return 1;
  }
  const long rss1 = RssKiB();

  std::vector<double> approx_ms, exact_ms;
  size_t found = 0;
  for (int q = 0; q < kQuestions; ++q) {
    const float* v = qs.data() + static_cast<size_t>(q) * kDims;
    std::vector<knowledge::NearestSection> a, e;
    const auto t0 = Clock::now();
    if (!approx.Nearest(v, 5, &a)) {
      std::fprintf(stderr, "the approximate index declined\n");
      return 1;
    }
    const auto t1 = Clock::now();
    exact.Nearest(v, 5, &e);
    const auto t2 = Clock::now();
    // A section as near as the exact fifth counts as found: equal vectors (the corpus repeats
    // some sections) tie, and which of them the exact order keeps is no matter of recall.
    for (const knowledge::NearestSection& s : a) found += !e.empty() && s.distance <= e.back().distance;
    if (q < 2) continue;
    approx_ms.push_back(Ms(t0, t1));
    exact_ms.push_back(Ms(t1, t2));
  }
  std::printf("| %zu | M=%d efC=%d ef=%d | ApproxIndex (C++, %d build threads) | build %.0f s | %.3f ms | %.3f | exact index %.2f ms | %.0f B/section (RSS; %.0f counted) |\n",
              rows, o.m, o.ef_construction, o.ef, o.build_threads, approx.build_ms() / 1000.0, P50(approx_ms),
              double(found) / (5.0 * kQuestions), P50(exact_ms), (rss1 - rss0) * 1024.0 / double(rows),
              double(approx.MemoryBytes()) / double(rows));
  return 0;
}
