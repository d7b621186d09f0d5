// Local addresses, banner text, executable folder, stop signals and heap memory (Linux).
#include "core/platform.h"

#include <ifaddrs.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <net/if.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/log.h"

namespace tw::platform {
namespace {

constexpr int kRuleWidth = 63;


}  // namespace

std::vector<std::string> GetLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::Error("GetLocalIPs list network interfaces failed:", {log::Err(std::strerror(errno))});
    return {};
  }
  // getifaddrs groups entries by address family; order them by interface index (the order the
  // system numbers its interfaces), keeping each interface's addresses in their listed order.
  struct Item {
    unsigned order;
    size_t seq;
    std::string ip;
  };
  std::vector<Item> items;
  size_t seq = 0;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) continue;  // the interface's link-layer entry, not an address
    std::string ip;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }  // any other kind of address: an empty entry
    unsigned index = a->ifa_name != nullptr ? ::if_nametoindex(a->ifa_name) : 0;
    items.push_back({index == 0 ? UINT_MAX : index, seq++, std::move(ip)});
  }
  ::freeifaddrs(list);
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& x, const Item& y) { return x.order < y.order; });
  std::vector<std::string> ips;
  ips.reserve(items.size());
  for (Item& item : items) ips.push_back(std::move(item.ip));
  return ips;
}

bool IsIPv4(const std::string& ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return static_cast<unsigned char>(ip[10]) == 0xff && static_cast<unsigned char>(ip[11]) == 0xff;
}

std::string BannerText(bool tls, const std::vector<std::string>& ips, int port) {
  const std::string rule(kRuleWidth, '.');
  const std::string blank = " ";
  const std::string scheme = tls ? "https" : "http";
  std::string out;
  const auto line = [&out](const std::string& text) {
    out.append(text);
    out.push_back('\n');
  };
  line(rule);
  line(blank);
  line("溪岚AI知识库");
  line("在浏览器中输入以下地址访问系统:");
  for (const std::string& ip : ips) {
    if (!IsIPv4(ip)) continue;
    const size_t at = ip.size() - 4;
    std::string dotted;
    for (size_t i = at; i < ip.size(); ++i) {
      if (i > at) dotted.push_back('.');
      dotted.append(std::to_string(static_cast<unsigned char>(ip[i])));
    }
    line(scheme + "://" + dotted + ":" + std::to_string(port));
  }
  for (const std::string* l : {&blank, &rule, &blank, &blank, &rule, &blank}) line(*l);
  line("溪岚Ai知识库系统服务正在运行,请勿关闭此窗口...");
  line("Tidewell Ai Knowledge System Backend Services running, Don't close this window...");
  line(blank);
  line(rule);
  return out;
}

std::string ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

Status StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Status::Error("stat " + path + ": " + std::strerror(errno));
  }
  return Status::OK();
}

bool FileExists(const std::string& path) { return StatPath(path).ok(); }

namespace {

// The stop-request queue: room for one signal. The handler may run on any thread, including
// threads that libraries started before main (a BLAS pool, for one), so the signal is handed
// over through a semaphore rather than waited for with a signal mask.
sem_t g_stop_sem;
std::atomic<int> g_stop_signal{0};

extern "C" void OnStopSignal(int sig) {
  int expected = 0;
  // Only the first signal is queued; later ones are not acted on.
  if (g_stop_signal.compare_exchange_strong(expected, sig)) ::sem_post(&g_stop_sem);
}

}  // namespace

Status CatchStopSignals() {
  static std::once_flag once;
  static int sem_errno = 0;
  std::call_once(once, [] {
    if (::sem_init(&g_stop_sem, 0, 0) != 0) sem_errno = errno;
  });
  if (sem_errno != 0) return Status::Error(std::string("sem_init: ") + std::strerror(sem_errno));
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return Status::Error(std::string("sigaction ") + ::strsignal(sig) + ": " + std::strerror(errno));
    }
  }
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    return Status::Error(std::string("ignore SIGPIPE: ") + std::strerror(errno));
  }
  return Status::OK();
}

int WaitForStopSignal() {
  while (::sem_wait(&g_stop_sem) != 0 && errno == EINTR) {
  }
  return g_stop_signal.load();
}

// Under a sanitizer the sanitizer's allocator owns the heap and glibc's tuning does not apply.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TW_GLIBC_HEAP 1
#endif

Status LimitMallocArenas(int arenas) {
  if (arenas < 1) return Status::Error("malloc arenas: " + std::to_string(arenas) + " is not a number of arenas");
#if defined(TW_GLIBC_HEAP)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return Status::OK();
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "glibc.malloc.arena_max") != nullptr) {
    return Status::OK();
  }
  if (::mallopt(M_ARENA_MAX, arenas) != 1) return Status::Error("mallopt M_ARENA_MAX refused");
#endif
  return Status::OK();
}

bool MemoryRelease::AfterLargeWork(size_t bytes) const {
  if (bytes < min_bytes_) return false;
  if (trimming_.exchange(true, std::memory_order_acquire)) return false;
  for (const auto& step : before_trim_) step();
#if defined(TW_GLIBC_HEAP)
  ::malloc_trim(0);
#endif
  trimming_.store(false, std::memory_order_release);
  return true;
}

}  // namespace tw::platform
