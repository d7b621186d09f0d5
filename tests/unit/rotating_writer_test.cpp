/*
 * Drives the rotating log writer against real files in a throw-away folder and judges it by the
 * names, contents and modes it leaves there. Time comes from a hand-moved clock that the options
 * pass to the writer, so the time stamp in each rotated name can be foretold to the millisecond.
 * Old copies are removed on a separate thread, so a test that counts or looks for them calls
 * WaitForCleanup first. The cases cover naming, the size limit, modes, removal by count and by
 * age, failed opens and writers on several threads.
 */
#include "core/rotating_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tw::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// The milliseconds matter: they are part of a rotated name, here "2024-05-01T02-20-30.123".
const system_clock::time_point kT0 = sys_days{2024y / 5 / 1} + 2h + 20min + 30s + 123ms;

// A clock the test moves by hand; safe to read from the clean-up thread.
class FakeClock {
 public:
  // Keeps the time as a bare tick count, because an atomic integer can be read and advanced from
  // several threads without a lock.
  explicit FakeClock(system_clock::time_point t) : ns_(t.time_since_epoch().count()) {}
  system_clock::time_point Now() const {
    return system_clock::time_point(system_clock::duration(ns_.load()));
  }
  void Advance(system_clock::duration d) { ns_ += d.count(); }
  // The returned function holds a pointer to this clock, so the clock must outlive every writer
  // that uses it. In the fixture it does: the clock is a member, the writers are locals of the
  // test body.
  std::function<system_clock::time_point()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<system_clock::rep> ns_;
};

// Each test gets a fresh folder, a known umask and its own clock starting at kT0.
class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "rotate_XXXXXX";
    // mkdtemp replaces the six X in place, so the buffer has to be a writable string and holds the
    // real folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process and affects the mode of new files. A fixed value
    // keeps the permission checks independent of the shell that runs the tests; TearDown puts the
    // old one back.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // File names in the folder, sorted.
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Names() const { return Names(dir_); }
  RotateOptions Options(int64_t max_bytes) {
    RotateOptions o;
    o.filename = Path("server.log");
    o.max_bytes = max_bytes;
    o.clock = clock_.Fn();
    return o;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
  FakeClock clock_{kT0};
};

// The stamp goes before the last extension of the file name, or at the end if there is none. In
// "/a/b.c/x.tar.gz" the dot of the folder does not count, and only ".gz" follows the stamp.
TEST(RotatedName, FormatAndParse) {
  EXPECT_EQ(RotatingWriter::RotatedName("log/server.log", kT0),
            "log/server-2024-05-01T02-20-30.123.log");
  EXPECT_EQ(RotatingWriter::RotatedName("app", kT0), "app-2024-05-01T02-20-30.123");
  EXPECT_EQ(RotatingWriter::RotatedName("/a/b.c/x.tar.gz", kT0),
            "/a/b.c/x.tar-2024-05-01T02-20-30.123.gz");

  EXPECT_EQ(
      RotatingWriter::ParseRotatedName("log/server.log", "server-2024-05-01T02-20-30.123.log"),
      kT0);
  EXPECT_EQ(RotatingWriter::ParseRotatedName("app", "app-2024-05-01T02-20-30.123"), kT0);
  // Each name breaks one part of the pattern: no stamp, two or four digits of milliseconds, month
  // 13, 29 February in a common year, hour 24, a wrong separator, extension or prefix, a one-digit
  // month. Clean-up must not take such files for its own copies.
  for (const char* bad :
       {"server.log", "server-backup.log", "server-2024-05-01T02-20-30.12.log",
        "server-2024-05-01T02-20-30.1234.log", "server-2024-13-01T02-20-30.123.log",
        "server-2023-02-29T02-20-30.123.log", "server-2024-05-01T24-00-00.000.log",
        "server-2024-05-01 02-20-30.123.log", "server-2024-05-01T02-20-30.123.txt",
        "other-2024-05-01T02-20-30.123.log", "server-2024-5-01T02-20-30.123.log"}) {
    EXPECT_FALSE(RotatingWriter::ParseRotatedName("log/server.log", bad)) << bad;
  }
  EXPECT_TRUE(RotatingWriter::ParseRotatedName("s.log", "s-2024-02-29T23-59-59.999.log"));
}

TEST_F(RotatingWriterTest, FirstWriteRotatesAtLimitLaterWritesPastIt) {
  const std::string live = Path("server.log");
  const std::string rotated0 = Path("server-2024-05-01T02-20-30.123.log");
  {
    // Existing 90 bytes + 10 reaches the limit of 100: the first write rotates.
    Put(live, std::string(90, 'a'));
    // A new writer has to count the bytes already in the file, and its first write is stricter
    // than later ones: 90 + 10 = 100 rotates here, while a later write may fill the file to
    // exactly 100.
    RotatingWriter w(Options(100));
    ASSERT_TRUE(w.Write(std::string(9, 'b') + "\n").ok());
    EXPECT_EQ(Read(rotated0), std::string(90, 'a'));
    EXPECT_EQ(Read(live), std::string(9, 'b') + "\n");
  }
  fs::remove(rotated0);
  // Moves the next rotated name on to 31.123, the one looked for at the end.
  clock_.Advance(1s);
  {
    // Existing 89 + 10 stays below: append. Later writes may fill the file to exactly 100.
    Put(live, std::string(89, 'a'));
    RotatingWriter w(Options(100));
    ASSERT_TRUE(w.Write(std::string(10, 'b')).ok());
    // 89 + 10 + 1 = 100, which is at the limit but not past it.
    ASSERT_TRUE(w.Write("c").ok());
    EXPECT_EQ(fs::file_size(live), 100u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"server.log"}));
    ASSERT_TRUE(w.Write("d").ok());  // 101 > 100: rotate first
    EXPECT_EQ(Read(live), "d");
    EXPECT_EQ(fs::file_size(Path("server-2024-05-01T02-20-31.123.log")), 100u);
  }
}

TEST_F(RotatingWriterTest, OverLongLineIsRefused) {
  RotatingWriter w(Options(100));
  Status st = w.Write(std::string(101, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write length 101 exceeds maximum file size 100");
  // The refusal comes before the file is opened, so not even an empty one is left.
  EXPECT_FALSE(fs::exists(Path("server.log")));
  EXPECT_TRUE(w.Write(std::string(100, 'x')).ok());
  EXPECT_EQ(RotatingWriter(RotateOptions{}).max_bytes(), kDefaultMaxBytes);
}

TEST_F(RotatingWriterTest, CreatesFoldersAndKeepsOldModeForTheOwnerOnly) {
  RotateOptions o = Options(10);
  o.filename = Path("a/b/server.log");
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("12345").ok());
  EXPECT_EQ(fs::status(Path("a/b")).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(o.filename).permissions(), fs::perms(0600));
  fs::permissions(o.filename, fs::perms(0644));
  clock_.Advance(1s);
  // 5 + 6 = 11 bytes would pass the limit of 10. The new file gets 0600 although the one it
  // replaces had been widened to 0644.
  ASSERT_TRUE(w.Write("678901").ok());  // rotates
  EXPECT_EQ(fs::status(o.filename).permissions(), fs::perms(0600));
  EXPECT_EQ(Names(Path("a/b")).size(), 2u);

  // An older server's readable file in place at start-up, a rotated one beside it, and a file
  // of no writer: the writer's own lose the bits of group and others, the other file stays.
  o.filename = Path("c/server.log");
  fs::create_directories(Path("c"));
  // The copy needs a name that ParseRotatedName accepts, as this is what marks it as the writer's
  // own.
  const std::string old_copy = RotatingWriter::RotatedName(o.filename, kT0 - 1h);
  for (const std::string& f : {o.filename, old_copy, Path("c/other.txt")}) {
    std::ofstream(f) << "old\n";
    fs::permissions(f, fs::perms(0644));
  }
  {
    RotatingWriter again(o);
    ASSERT_TRUE(again.Write("x").ok());
  }
  EXPECT_EQ(fs::status(o.filename).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(old_copy).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(Path("c/other.txt")).permissions(), fs::perms(0644));
}

TEST_F(RotatingWriterTest, SameMillisecondRotationsNeverOverwriteACopy) {
  RotatingWriter w(Options(4));  // the clock stands still
  // Each line fills the limit of 4, so the second and third write rotate. Both want the stamp
  // .123; the second rotation finds it taken and moves on to .124.
  for (const char* line : {"aaaa", "bbbb", "cccc"}) ASSERT_TRUE(w.Write(line).ok());
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"server-2024-05-01T02-20-30.123.log",
                                      "server-2024-05-01T02-20-30.124.log", "server.log"}));
  EXPECT_EQ(Read(Path("server-2024-05-01T02-20-30.123.log")), "aaaa");
  EXPECT_EQ(Read(Path("server-2024-05-01T02-20-30.124.log")), "bbbb");
}

TEST_F(RotatingWriterTest, MaxBackupsKeepsNewestAndIgnoresForeignNames) {
  for (const char* keep :
       {"server-backup.log", "server-2024-13-45T00-00-00.000.log", "server.log.1"}) {
    Put(Path(keep), "x");
  }
  // Its name parses and is the oldest of all, so only the check for a folder keeps it.
  fs::create_directory(Path("server-2020-01-01T00-00-00.000.log"));  // a folder is never removed
  RotateOptions o = Options(3);
  o.max_backups = 2;
  RotatingWriter w(o);
  // The file is created at second 31 and the rotations fall on seconds 32 to 36, so the two newest
  // copies are 35 and 36.
  for (int i = 0; i < 6; ++i) {  // the first write creates the file; five rotations follow
    clock_.Advance(1s);
    ASSERT_TRUE(w.Write("abc").ok());
  }
  w.WaitForCleanup();
  EXPECT_EQ(Names(), (std::vector<std::string>{
                         "server-2020-01-01T00-00-00.000.log", "server-2024-05-01T02-20-35.123.log",
                         "server-2024-05-01T02-20-36.123.log", "server-2024-13-45T00-00-00.000.log",
                         "server-backup.log", "server.log", "server.log.1"}));
}

TEST_F(RotatingWriterTest, MaxAgeRemovesByNameTimeOnFirstWrite) {
  // One millisecond on either side of the seven-day line. Both files are written to disk just now,
  // so their age can only come from the name.
  const auto old_time = kT0 - 24h * 7 - 1ms;
  const auto young_time = kT0 - 24h * 7 + 1ms;
  const std::string old_name = RotatingWriter::RotatedName(Path("server.log"), old_time);
  const std::string young_name = RotatingWriter::RotatedName(Path("server.log"), young_time);
  Put(old_name, "old");
  Put(young_name, "young");
  Put(Path("server-old.log"), "foreign");
  RotateOptions o = Options(1000);
  o.max_age_days = 7;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("line\n").ok());  // no rotation; the first write still cleans up
  w.WaitForCleanup();
  EXPECT_FALSE(fs::exists(old_name));
  EXPECT_TRUE(fs::exists(young_name));
  EXPECT_TRUE(fs::exists(Path("server-old.log")));
}

TEST_F(RotatingWriterTest, CoalescedCleanupStillSeesTheLastRotation) {
  RotateOptions o = Options(1);
  o.max_backups = 1;
  RotatingWriter w(o);
  // The first write creates the file and the other 199 rotate. Clean-up requests may be merged,
  // but one pass must still run after the last rotation, or more than one copy would remain.
  for (int i = 0; i < 200; ++i) {
    clock_.Advance(1ms);
    ASSERT_TRUE(w.Write("x").ok());
  }
  w.WaitForCleanup();
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  // The copy sorts first because '-' comes before '.', and its stamp is the time of the last
  // write.
  EXPECT_EQ(names[0],
            fs::path(RotatingWriter::RotatedName(Path("server.log"), clock_.Now())).filename());
}

TEST_F(RotatingWriterTest, FailedOpenIsReportedAndRetried) {
  Put(Path("blocker"), "");
  RotateOptions o = Options(100);
  o.filename = Path("blocker/server.log");  // its folder is a file
  RotatingWriter w(o);
  Status st = w.Write("a");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("blocker"), std::string::npos) << st.message();
  fs::remove(Path("blocker"));
  // The same writer succeeds once the obstacle is gone, so a failed open must leave no lasting
  // error behind.
  ASSERT_TRUE(w.Write("b").ok());
  EXPECT_EQ(Read(o.filename), "b");
}

TEST_F(RotatingWriterTest, EmptyNameFallsBackToTempFolder) {
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may make the pointer from getenv invalid.
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  {
    RotatingWriter w(RotateOptions{});
    EXPECT_EQ(w.filename(), Path(std::string(program_invocation_short_name) + "-lumberjack.log"));
    ASSERT_TRUE(w.Write("hi\n").ok());
    EXPECT_EQ(Read(w.filename()), "hi\n");
  }
  // The environment is shared by the whole process. A variable that was not set is removed again
  // rather than left empty.
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(RotatingWriterTest, ConcurrentWritersLoseAndSplitNothing) {
  // Twenty lines of 64 bytes fill a file, so 2000 lines cause about a hundred rotations while the
  // threads compete.
  RotateOptions o = Options(64 * 20);
  o.max_age_days = 3650;  // the clean-up thread runs but removes nothing
  RotatingWriter w(o);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t, this] {
      for (int i = 0; i < kLines; ++i) {
        clock_.Advance(1ms);
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
        // 63 characters and the line break make 64 bytes. Thread and line number stand at the
        // front, so each line is unique.
        line.resize(63, '.');
        ASSERT_TRUE(w.Write(line + "\n").ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanup();
  std::set<std::string> seen;
  for (const auto& name : Names()) {
    std::istringstream in(Read(Path(name)));
    for (std::string line; std::getline(in, line);) {
      // A line split between two files, or mixed with another, would have a different length.
      ASSERT_EQ(line.size(), 63u) << line;
      seen.insert(line);
    }
    EXPECT_LE(fs::file_size(Path(name)), 64u * 20);
  }
  // The set drops duplicates, so 4 * 500 = 2000 distinct lines means that none was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tw::log
