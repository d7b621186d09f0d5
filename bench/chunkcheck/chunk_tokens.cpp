// chunk_tokens: how many model positions the sections of real documents take at given chunk sizes.
//
//   chunk_tokens --vocab VOCAB [--sizes 300,400,500] [--overlap-ratio 0.2] [--max-tokens 512]
//                [--cased] [--label NAME] PATH...
//
// Every regular file under each PATH (folders are walked recursively, in sorted order) is one
// document. For each chunk size (overlap = size × ratio, rounded down) each document is split as
// the server splits it, each section is cut with the built-in segmenter (WordCutString, as stored
// sections are) and tokenised with WordPiece against VOCAB, "[CLS]" and "[SEP]" included, which
// is the count the embedder checks against the model's positions.
//
// Prints one Markdown table row per chunk size: sections, the largest token count and where it
// occurs, the 99th percentile and mean, sections over --max-tokens, and the largest number of
// non-white-space characters in a section. A section never yields more tokens than its
// non-white-space characters plus two (a WordPiece piece is at least one character); a row says
// so in its last column, and a breach exits with status 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "nlp/emb_tokenizer.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"

namespace fs = std::filesystem;

namespace {

struct Args {
  std::string vocab;
  std::vector<int64_t> sizes = {300, 400, 450, 500, 510};
  double overlap_ratio = 0.2;
  size_t max_tokens = 512;
  bool lower_case = true;
  std::string label;
  std::vector<std::string> paths;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "chunk_tokens: " << why << "\n"
            << "usage: chunk_tokens --vocab VOCAB [--sizes 300,400,500] [--overlap-ratio 0.2]\n"
            << "                    [--max-tokens 512] [--cased] [--label NAME] PATH...\n";
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--vocab") {
      a.vocab = value();
    } else if (arg == "--sizes") {
      a.sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) a.sizes.push_back(std::stoll(item));
    } else if (arg == "--overlap-ratio") {
      a.overlap_ratio = std::stod(value());
    } else if (arg == "--max-tokens") {
      a.max_tokens = std::stoul(value());
    } else if (arg == "--cased") {
      a.lower_case = false;
    } else if (arg == "--label") {
      a.label = value();
    } else if (arg.starts_with("--")) {
      Usage("unknown option " + arg);
    } else {
      a.paths.push_back(arg);
    }
  }
  if (a.vocab.empty()) Usage("--vocab is required");
  if (a.paths.empty()) Usage("no documents given");
  if (a.sizes.empty()) Usage("--sizes is empty");
  return a;
}

struct Document {
  std::string name;
  std::string text;
};

std::vector<Document> ReadDocuments(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
      }
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::cerr << "chunk_tokens: " << p << " is neither a file nor a folder\n";
      std::exit(2);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Document> docs;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    docs.push_back({f, text.str()});
  }
  return docs;
}

size_t NonSpaceCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = tw::utf8::DecodeNext(s, &i);
    if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
          (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
          c == 0x205F || c == 0x3000))
      ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);

  tw::nlp::EmbTokenizer tok;
  if (tw::Status st = tw::nlp::EmbTokenizer::Load(args.vocab, args.lower_case, &tok); !st.ok()) {
    std::cerr << "chunk_tokens: " << st.message() << "\n";
    return 2;
  }
  const tw::nlp::SegData* data = nullptr;
  if (tw::Status st = tw::nlp::LoadBuiltinSegData(&data); !st.ok()) {
    std::cerr << "chunk_tokens: " << st.message() << "\n";
    return 2;
  }
  const tw::nlp::Segmenter seg(*data);
  const std::vector<Document> docs = ReadDocuments(args.paths);
  size_t bytes = 0;
  for (const Document& d : docs) bytes += d.text.size();
  std::cout << "corpus " << (args.label.empty() ? "" : args.label + ": ") << docs.size()
            << " documents, " << bytes << " bytes; vocabulary " << tok.vocab_size()
            << " tokens; limit " << args.max_tokens << " positions\n\n"
            << "| chunk size | overlap | sections | max tokens | p99 | mean | over " << args.max_tokens
            << " | max non-space chars | tokens ≤ chars + 2 | largest in |\n"
            << "|---|---|---|---|---|---|---|---|---|---|\n";

  bool breach = false;
  std::vector<std::string> sections;
  std::vector<int32_t> ids;
  for (const int64_t size : args.sizes) {
    const int64_t overlap = static_cast<int64_t>(static_cast<double>(size) * args.overlap_ratio);
    const tw::nlp::TextSplitter splitter(size, overlap);
    std::vector<size_t> counts;
    size_t over = 0, max_chars = 0, bound_breaks = 0;
    size_t max_tokens = 0;
    std::string max_where;
    for (const Document& d : docs) {
      splitter.Split(d.text, &sections);
      for (size_t i = 0; i < sections.size(); ++i) {
        const std::string cut = seg.WordCutString(sections[i]);
        tok.Encode(cut, SIZE_MAX, &ids);
        const size_t n = ids.size();
        const size_t chars = NonSpaceCodePoints(sections[i]);
        counts.push_back(n);
        if (n > args.max_tokens) ++over;
        if (n > chars + 2) ++bound_breaks;
        max_chars = std::max(max_chars, chars);
        if (n > max_tokens) {
          max_tokens = n;
          max_where = fs::path(d.name).filename().string() + " #" + std::to_string(i);
        }
      }
    }
    std::sort(counts.begin(), counts.end());
    double sum = 0;
    for (size_t n : counts) sum += static_cast<double>(n);
    const size_t p99 = counts.empty() ? 0 : counts[(counts.size() - 1) * 99 / 100];
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.1f", counts.empty() ? 0.0 : sum / static_cast<double>(counts.size()));
    breach = breach || bound_breaks > 0;
    std::cout << "| " << size << " | " << overlap << " | " << counts.size() << " | " << max_tokens
              << " | " << p99 << " | " << mean << " | " << over << " | " << max_chars << " | "
              << (bound_breaks == 0 ? "yes" : "NO (" + std::to_string(bound_breaks) + ")") << " | "
              << max_where << " |\n"
              << std::flush;
  }
  return breach ? 1 : 0;
}
