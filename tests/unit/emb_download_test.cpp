// Fetching model files from a local hub: a cpp-httplib server on 127.0.0.1 serves a generated
// model under /BAAI/bge-small-zh-v1.5/resolve/main/<file>, like the real hub.
#include "nlp/emb_download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "emb_test_util.h"
#include "nlp/embedder.h"

namespace tw::nlp {
namespace {

namespace fs = std::filesystem;
using ::tw::nlp::testing::MakeTestModel;
using ::tw::nlp::testing::ReadFile;
using ::tw::nlp::testing::TempDir;

// Starts a loopback HTTP server on a freshly generated model for each fixture test, runs the
// download code against it, and judges the outcome by status, message text, files on disk and
// request count. The test thread sets failure modes by file name, and the server's handler reads
// them on each request, so a mode must be set before the fetch it should affect. Two folders keep
// the sides apart: the source model the server read, and the target the code under test fills. The
// order of this list matters too, because error messages are expected to name missing files in it.
constexpr const char* kFiles[] = {"config.json", "pytorch_model.bin", "vocab.txt", "tokenizer_config.json"};

class LocalHub {
 public:
  explicit LocalHub(const fs::path& model_dir) {
    // The bytes are read before the server starts and files_ is not changed afterwards, so a
    // response can point into it without copying.
    for (const char* f : kFiles) files_[f] = ReadFile(model_dir / f);
    server_.Get(R"(/BAAI/bge-small-zh-v1\.5/resolve/main/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    // Binding comes before the thread starts, so the port the system picked is already known when
    // url() is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LocalHub() {
    server_.stop();
    // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
    // destroying a running std::thread would terminate the test program.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  // Files answered with 404, and files whose transfer breaks off half-way.
  void Refuse(const std::string& f) {
    std::lock_guard l(mu_);
    refused_.insert(f);
  }
  void BreakOff(const std::string& f) {
    std::lock_guard l(mu_);
    broken_.insert(f);
  }
  // A file answered with a redirect to location; files sent chunked, without a length.
  void Redirect(const std::string& f, const std::string& location) {
    std::lock_guard l(mu_);
    redirects_[f] = location;
  }
  void SendChunked(bool on) { chunked_ = on; }
  void Heal() {
    std::lock_guard l(mu_);
    refused_.clear();
    broken_.clear();
    redirects_.clear();
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    // Counted before the outcome is decided, so refused, redirected and broken requests count as
    // well.
    ++requests_;
    const std::string name = req.matches[1];
    std::lock_guard l(mu_);
    auto it = files_.find(name);
    // A refusal is checked before a redirect, and a redirect before the body, so a file marked
    // with several modes gets the first of them.
    if (it == files_.end() || refused_.count(name)) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    if (auto r = redirects_.find(name); r != redirects_.end()) {
      res.set_redirect(r->second, 302);
      return;
    }
    // The content providers below run after this handler has returned and released the lock. They
    // therefore capture a pointer to a map entry that stays put, and a copy of the broken flag
    // instead of a look into broken_.
    const std::string* body = &it->second;
    const bool broken = broken_.count(name) > 0;
    // The chunked branch does not look at the broken flag; BreakOff works only on transfers with a
    // length.
    if (chunked_) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // At most 64 KiB go out per call, and the next call
                                         // continues at the new offset: 150,000 bytes leave as
                                         // 65,536, 65,536 and 18,928, then done() ends the body.
                                         sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 64 << 10));
                                         return true;
                                       });
      return;
    }
    // Sent in slices with short pauses, so the client's progress report gets to speak.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, broken](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The offset is tested only at the start of a slice, so a body must
                               // exceed one 512 KiB slice to break off. With 1.5 MiB, slices go
                               // out at 0 and 512 KiB, and the call at 1 MiB fails, leaving the
                               // client short of the announced length.
                               if (broken && offset >= body->size() / 2) return false;
                               const size_t n = std::min<size_t>(length, 512 << 10);
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               sink.write(body->data() + offset, n);
                               return true;
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  // Guards the refused, broken and redirect tables, which the test thread changes while server
  // threads may read them. The counter and the chunked flag are atomic and need no lock.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> refused_, broken_;
  std::map<std::string, std::string> redirects_;
  std::atomic<bool> chunked_{false};
};

// A console stream whose text the test can read back.
class Console {
 public:
  Console() : f_(std::tmpfile()) {}
  ~Console() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string text() {
    // A stream must be flushed or repositioned between writing and reading. Reading runs to the
    // end of the file, so later output is appended and another call returns the whole text again.
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

class EmbDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test sees a null hub_. The
    // hidden size of 512 is the vector length checked further down.
    ASSERT_TRUE(MakeTestModel(source_.path(), "--hidden 512 --heads 8 --intermediate 96 --layers 1 --max-pos 64"));
    // pytorch_model.bin spans several slices, so its transfer takes a few pauses.
    hub_ = std::make_unique<LocalHub>(source_.path());
  }
  fs::path ModelDir() const { return target_.path() / "models" / kEmbModelId; }
  // The folder must exist, since directory_iterator throws on a missing one.
  void ExpectNoPartFiles() {
    for (const auto& e : fs::directory_iterator(ModelDir())) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    }
  }

  TempDir source_, target_;
  std::unique_ptr<LocalHub> hub_;
};

TEST_F(EmbDownloadTest, FetchesMissingFilesThenSkipsThem) {
  Console console;
  // The hub address ends in a slash here and has none in the later calls; both must give the same
  // path, as the server's route does not match a doubled slash.
  Status st = EnsureModelFiles(ModelDir().string(), hub_->url() + "/", kEmbModelId, console.get());
  ASSERT_TRUE(st.ok()) << st.message();
  for (const char* f : kFiles) EXPECT_EQ(ReadFile(ModelDir() / f), ReadFile(source_.path() / f)) << f;
  ExpectNoPartFiles();
  const std::string out = console.text();
  EXPECT_NE(out.find("fetching pytorch_model.bin: "), std::string::npos) << out;
  EXPECT_NE(out.find("fetched pytorch_model.bin: "), std::string::npos) << out;
  EXPECT_NE(out.find(" (" + std::to_string(fs::file_size(source_.path() / "pytorch_model.bin")) + " bytes) in "),
            std::string::npos) << out;
  EXPECT_NE(out.find("  into " + fs::absolute(ModelDir()).lexically_normal().string() + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("fetched vocab.txt: "), std::string::npos) << out;
  // One request per file: no separate probe for size or existence is allowed.
  EXPECT_EQ(hub_->requests(), 4);

  // The fetched model loads and encodes.
  std::unique_ptr<Embedder> e;
  st = Embedder::Open(ModelDir().string(), &e);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<float> v;
  EXPECT_TRUE(e->Embed("知识库", &v).ok());

  // Present files are not fetched again.
  Console again;
  ASSERT_TRUE(EnsureModelFiles(ModelDir().string(), hub_->url(), kEmbModelId, again.get()).ok());
  // The unchanged count shows that presence is decided from the folder alone, without asking the
  // hub.
  EXPECT_EQ(hub_->requests(), 4);
  EXPECT_NE(again.text().find("model file pytorch_model.bin present, skipped"), std::string::npos);
}

TEST_F(EmbDownloadTest, RefusedFileFailsNamingFolderAndFiles) {
  hub_->Refuse("vocab.txt");
  hub_->Refuse("tokenizer_config.json");
  Console console;
  Status st = EnsureModelFiles(ModelDir().string(), hub_->url(), kEmbModelId, console.get());
  ASSERT_FALSE(st.ok());
  // The names follow the order of kFiles, and both missing files are listed although one refusal
  // is enough to fail.
  EXPECT_NE(st.message().find("put vocab.txt, tokenizer_config.json of BAAI/bge-small-zh-v1.5 into " +
                              ModelDir().string()), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("404"), std::string::npos) << st.message();
  EXPECT_FALSE(fs::exists(ModelDir() / "vocab.txt"));
  // Files fetched before the refusal are kept, so a later run does not have to transfer them
  // again.
  EXPECT_TRUE(fs::exists(ModelDir() / "pytorch_model.bin"));
  ExpectNoPartFiles();

  // Once the hub serves it, only the missing files are fetched.
  hub_->Heal();
  // Taken after the failed run, so its requests do not enter the count of the second one.
  const int before = hub_->requests();
  ASSERT_TRUE(EnsureModelFiles(ModelDir().string(), hub_->url(), kEmbModelId, console.get()).ok());
  EXPECT_EQ(hub_->requests(), before + 2);
}

TEST_F(EmbDownloadTest, BrokenTransferLeavesNothingBehind) {
  hub_->BreakOff("pytorch_model.bin");
  // The console is optional; a null stream must be accepted.
  Status st = EnsureModelFiles(ModelDir().string(), hub_->url(), kEmbModelId, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("pytorch_model.bin"), std::string::npos) << st.message();
  EXPECT_FALSE(fs::exists(ModelDir() / "pytorch_model.bin"));
  ExpectNoPartFiles();
}

TEST_F(EmbDownloadTest, UnreachableHubAndTheStartUpStep) {
  // Nothing listens on the port of a server that was stopped.
  const std::string dead = hub_->url();
  hub_.reset();
  const fs::path models = target_.path() / "models";
  std::unique_ptr<Embedder> e;
  // This call takes the parent models folder, and the model's own subfolder is expected to be
  // derived from it, unlike EnsureModelFiles, which is given that subfolder.
  Status st = InitEmbedder(models.string(), dead, &e);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("put config.json, pytorch_model.bin, vocab.txt, tokenizer_config.json"),
            std::string::npos) << st.message();
  EXPECT_NE(st.message().find(ModelDir().string()), std::string::npos) << st.message();
  EXPECT_TRUE(fs::is_directory(ModelDir()));  // the folder is made for the user to fill

  // With the files put there by hand, start-up needs no hub at all.
  for (const char* f : kFiles) fs::copy_file(source_.path() / f, ModelDir() / f);
  // copy_file without options throws when its target exists, so getting here also shows that the
  // failed start left none of the four files.
  st = InitEmbedder(models.string(), dead, &e);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_NE(e, nullptr);
  std::vector<float> v;
  ASSERT_TRUE(e->Embed("知识库 问题", &v).ok());
  EXPECT_EQ(v.size(), 512u);
  std::vector<std::vector<float>> vs;
  ASSERT_TRUE(e->EmbedBatch({"知识库 问题", "中国"}, &vs).ok());
  ASSERT_EQ(vs[0].size(), v.size());
  // A text's vector must not depend on what shares its batch; the tolerance leaves room for float
  // rounding.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(vs[0][i], v[i], 1e-5);
}

// Where a fetch may go and how much it may bring: https only (plain http only on the loopback,
// never through a redirect), and nothing beyond the file's limit; a refused fetch leaves no file.
TEST_F(EmbDownloadTest, FollowsOnlyHttpsAndStopsAtTheSizeLimit) {
  const std::string base = hub_->url() + "/" + kEmbModelId + "/resolve/main/";
  // A loopback address that could be fetched directly, so only the rule on redirects can cause the
  // refusal.
  const std::string plain_target = base + "vocab.txt";
  hub_->Redirect("config.json", plain_target);
  // The exact size lets the cases test both sides of the limit: for a file of 1,000,000 bytes, a
  // limit of 999,999 must fail and 1,000,000 must pass.
  const uint64_t weights = fs::file_size(source_.path() / "pytorch_model.bin");
  fs::create_directories(ModelDir());
  struct Case {
    const char* what;
    std::string url;
    uint64_t limit;
    // With a length the excess is known before the body arrives; a chunked body shows it only as
    // the bytes are counted.
    bool chunked;
    std::string error;  // empty: the fetch succeeds
  } cases[] = {
      {"redirect to plain http", base + "config.json", kFetchMaxSmallFileBytes, false,
       "redirect to " + plain_target + " refused: only https redirects are followed"},
      {"plain http hub beyond the loopback", HubFileUrl("http://hub.example.invalid", kEmbModelId, "vocab.txt"),
       kFetchMaxSmallFileBytes, false, "refused: only https addresses are fetched"},
      {"announced length over the limit", base + "pytorch_model.bin", weights - 1, false,
       "file larger than the limit of " + std::to_string(weights - 1) + " bytes"},
      {"chunked body growing over the limit", base + "pytorch_model.bin", weights - 1, true,
       "file larger than the limit of " + std::to_string(weights - 1) + " bytes"},
      {"chunked body of exactly the limit", base + "pytorch_model.bin", weights, true, ""},
  };
  for (const auto& c : cases) {
    hub_->SendChunked(c.chunked);
    const fs::path path = ModelDir() / "file.bin";
    // Clears what an earlier case may have left, so the existence check below speaks of this fetch
    // alone. Removing a missing file is no error.
    fs::remove(path);
    Status st = FetchFile(c.url, path.string(), c.limit, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.what << ": " << st.message();
      // Successful cases are compared with the weights file, so a new one must fetch that file or
      // bring its own expectation.
      EXPECT_EQ(ReadFile(path), ReadFile(source_.path() / "pytorch_model.bin")) << c.what;
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
    EXPECT_FALSE(fs::exists(path)) << c.what;
    ExpectNoPartFiles();
  }

  // At start-up the refused redirect is named, and nothing is taken as present.
  hub_->SendChunked(false);
  // The last case succeeds and leaves its file, which would spoil the check for an empty folder.
  fs::remove(ModelDir() / "file.bin");
  Status st = EnsureModelFiles(ModelDir().string(), hub_->url(), kEmbModelId, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("only https redirects are followed"), std::string::npos) << st.message();
  // config.json is still redirected while the hub would serve the other three, so an empty folder
  // also means the run ended at that first file.
  EXPECT_TRUE(fs::is_empty(ModelDir()));
}

TEST(EmbDownload, HubFileUrl) {
  // The trailing slash of the base must not be doubled in the result.
  EXPECT_EQ(HubFileUrl("https://hf-mirror.com/", "BAAI/bge-small-zh-v1.5", "vocab.txt"),
            "https://hf-mirror.com/BAAI/bge-small-zh-v1.5/resolve/main/vocab.txt");
  EXPECT_EQ(HubFileUrl("", "m/x", "config.json"), "https://huggingface.co/m/x/resolve/main/config.json");
}

}  // namespace
}  // namespace tw::nlp
