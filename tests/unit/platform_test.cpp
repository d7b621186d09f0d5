/*
 * Checks the platform layer against the running system: the start-up banner, addresses, paths,
 * stop signals, opening a browser, and memory limits. Much of this is state of the whole process,
 * such as signal handling and environment variables, so the tests either restore it or live with
 * it for the rest of the run. The browser tests put a small script in place of xdg-open and learn
 * what happened from the file it leaves, since the opener runs detached.
 */
#include "core/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Builds the string byte by byte, because addresses contain zeros that would end a C string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// An address is listed if it has 4 bytes, or 16 bytes that start with ten zeros and two 255s, in
// which case the last four are shown. The fifth entry has the two 255s but begins with fe80, so it
// is left out. Order is kept.
TEST(Banner, ExactTextWithIPv4AddressesOnly) {
  const std::vector<std::string> ips = {
      Bytes({192, 168, 1, 10}),
      Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),       // ::1
      "",                                                            // an address of another kind
      Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 0, 0, 2}),  // ::ffff:10.0.0.2
      Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 1, 2, 3, 4}),  // not v4-mapped
      Bytes({127, 0, 0, 1}),
  };
  const std::string rule(63, '.');
  const std::string expected =
      rule +
      "\n \n溪岚AI知识库\n在浏览器中输入以下地址访问系统:\n"
      "https://192.168.1.10:8443\nhttps://10.0.0.2:8443\nhttps://127.0.0.1:8443\n"
      " \n" +
      rule + "\n \n \n" + rule +
      "\n \n"
      "溪岚Ai知识库系统服务正在运行,请勿关闭此窗口...\n"
      "Tidewell Ai Knowledge System Backend Services running, Don't close this window...\n"
      " \n" +
      rule + "\n";
  EXPECT_EQ(BannerText(true, ips, 8443), expected);
  EXPECT_NE(BannerText(false, {Bytes({10, 1, 2, 3})}, 0).find("\nhttp://10.1.2.3:0\n"),
            std::string::npos);
  EXPECT_EQ(BannerText(false, {}, 80).find("http"), std::string::npos);
}

TEST(LocalIPs, RawAddressesIncludeLoopbackWhenUp) {
  const auto ips = GetLocalIPs();
  for (const auto& ip : ips)
    EXPECT_TRUE(ip.empty() || ip.size() == 4 || ip.size() == 16) << ip.size();
  // Containers without a loopback interface exist; where it is up, 127.0.0.1 is listed.
  if (fs::exists("/sys/class/net/lo")) {
    std::ifstream flags("/sys/class/net/lo/flags");
    unsigned long value = 0;
    flags >> std::hex >> value;
    // Bit 0 is the interface's up flag: 0x9, for example, is loopback and up, while 0x8 is
    // loopback but down.
    if (value & 1) {
      EXPECT_NE(std::find(ips.begin(), ips.end(), Bytes({127, 0, 0, 1})), ips.end());
    }
  }
}

TEST(ExecutableDir, HoldsThisTest) {
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  // Relies on the test binary being named platform_test, as does the next test.
  EXPECT_TRUE(fs::exists(fs::path(dir) / "platform_test"));
}

TEST(StatPath, ExistingAndMissing) {
  const std::string self = ExecutableDir() + "/platform_test";
  EXPECT_TRUE(FileExists(self));
  EXPECT_TRUE(StatPath(self).ok());
  const Status st = StatPath("no/such/cert.pem");
  EXPECT_EQ(st.message(), "stat no/such/cert.pem: No such file or directory");
  EXPECT_FALSE(FileExists("no/such/cert.pem"));
}

TEST(StopSignals, FirstSignalFromAnyThreadIsQueuedLaterOnesIgnored) {
  ASSERT_TRUE(CatchStopSignals().ok());
  struct sigaction pipe_action;
  // With no new action given, this call just reads the current one. SIGPIPE has to be ignored so
  // that writing to a closed connection returns an error instead of ending the process.
  sigaction(SIGPIPE, nullptr, &pipe_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

  // A signal that lands on another thread still reaches the waiter.
  std::thread([] { pthread_kill(pthread_self(), SIGTERM); }).join();
  // The signal was sent before join returned, so it is already queued and this call does not block
  // the run.
  EXPECT_EQ(WaitForStopSignal(), SIGTERM);
  // Later signals neither kill the process nor replace the queued one.
  raise(SIGINT);
  raise(SIGTERM);
  // Getting here is the check: the default action of either signal would have ended the process.
  SUCCEED();
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because setenv may invalidate the pointer from
    // getenv. An absent variable is saved as nullopt and later unset again.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restores backwards, so a name that was set twice ends up with its earliest saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "browser_XXXXXX";
    // mkdtemp writes the final name into the buffer itself, so tmpl has to be mutable and dir_ is
    // taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A stand-in xdg-open that records the argument it was given.
    const fs::path script = dir_ / "xdg-open";
    // The script writes to a temporary name and then renames it, so a reader that sees "opened"
    // finds it complete. The stream is closed at the end of this statement, before anything tries
    // to run the script.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir_ / "opened.tmp").string()
                          << "'\nmv '" << (dir_ / "opened.tmp").string() << "' '"
                          << (dir_ / "opened").string() << "'\n";
    fs::permissions(script, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits (at most a few seconds) for the stand-in to have run.
  std::optional<std::string> Opened() const {
    // 500 rounds of 10 ms make at most about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(dir_ / "opened")) {
        std::ifstream in(dir_ / "opened");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  fs::path dir_;
};

TEST_F(OpenBrowserTest, RunsXdgOpenDetachedWithTheUrlAsOneArgument) {
  ScopedEnv env;
  // The test directory comes first to hide a real xdg-open; /usr/bin and /bin stay because the
  // script needs mv.
  env.Set("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());
  env.Set("DISPLAY", ":0");
  // Holds characters a shell would act on. If one read the URL, the touch command would create the
  // file x, which is checked for below.
  const std::string url = "http://127.0.0.1:8080/?a=1&b=$(touch x) 'q'";
  OpenBrowser(url);
  EXPECT_EQ(Opened(), url);
  EXPECT_FALSE(fs::exists("x"));
  // Nothing is left for this process to reap.
  errno = 0;
  // ECHILD means this process has no children at all, running or finished, so the opener was
  // handed off completely.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenBrowserTest, SkippedWithoutDesktopOrOpener) {
  {
    ScopedEnv env;
    env.Set("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());
    env.Set("DISPLAY", nullptr);
    env.Set("WAYLAND_DISPLAY", "");
    OpenBrowser("http://127.0.0.1:1");
  }
  {
    ScopedEnv env;
    env.Set("PATH", "/nonexistent");
    env.Set("WAYLAND_DISPLAY", "wayland-0");
    OpenBrowser("http://127.0.0.1:2");
  }
  // An opener started by mistake would run in the background, so it gets time to leave its file
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

}  // namespace
TEST(Memory, ReleaseTrimsOnlyAfterWorkOfTheThresholdSize) {
  const MemoryRelease release(1 << 20);
  const struct {
    size_t bytes;
    bool trims;
  } cases[] = {{0, false}, {(1 << 20) - 1, false}, {1 << 20, true}, {size_t{50} << 20, true}};
  // The threshold itself counts as large: 1048575 bytes do not trim, 1048576 do.
  for (const auto& c : cases) EXPECT_EQ(release.AfterLargeWork(c.bytes), c.trims) << c.bytes;
}

TEST(Memory, ArenaLimitTakesAPositiveCount) {
  EXPECT_FALSE(LimitMallocArenas(0).ok());
  EXPECT_FALSE(LimitMallocArenas(-3).ok());
  Status st = LimitMallocArenas(2);
  EXPECT_TRUE(st.ok()) << st.message();
}

}  // namespace tw::platform
