// Helpers shared by the embedder's tests: temporary folders, generated test models, the real
// vocabulary in tests/fixtures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tw::nlp::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-emb-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Writes a test model into dir with tests/fixtures/make_test_model.py; extra_args are appended
// (e.g. "--layers 1"). Returns false (with a test failure) when the script fails.
inline bool MakeTestModel(const fs::path& dir, const std::string& extra_args = "") {
  const std::string cmd = std::string(TW_PYTHON3) + " " + TW_SOURCE_DIR +
                          "/tests/fixtures/make_test_model.py --out '" + dir.string() + "' " + extra_args;
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

// The real 21,128-entry Chinese vocabulary (tests/fixtures/README.md names its source).
inline fs::path RealVocabPath() { return fs::path(TW_SOURCE_DIR) / "tests" / "fixtures" / "vocab-zh-21128.txt"; }

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tw::nlp::testing
