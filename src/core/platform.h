// Operating-system services of the service shell: local addresses, the console banner, opening
// the browser, the executable's folder, stop signals and the heap's memory.
//
// Thread safety: GetLocalIPs, BannerText, OpenBrowser, ExecutableDir and StatPath are safe from
// any thread. CatchStopSignals and LimitMallocArenas should run early in main;
// WaitForStopSignal is meant for that same thread. A MemoryRelease may be shared by any number of
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"

namespace tw::platform {

// The IP addresses of every interface that is up (only the up flag is tested, so loopback takes
// part), interfaces in index order, each address as its raw bytes: 4 for IPv4, 16 for IPv6, or
// an empty entry for an address of another kind. Never fails: when the interfaces cannot be
// listed it logs an ERROR and returns an empty list.
std::vector<std::string> GetLocalIPs();

// True when ip is 4 bytes, or 16 bytes whose first ten are zero and next two 0xff (v4-mapped).
bool IsIPv4(const std::string& ip);

// The release-mode console banner, each line ending in "\n": a rule of 63 dots, the product
// names, and one "<scheme>://<a.b.c.d>:<port>" line per IPv4 address in `ips`, in order.
std::string BannerText(bool tls, const std::vector<std::string>& ips, int port);

// Opens url in the desktop's browser without waiting and without reporting anything. On Linux it
// runs `xdg-open url` only when xdg-open is on PATH and DISPLAY or WAYLAND_DISPLAY is set; the
// child is detached (double fork), so it never becomes a zombie. The one function another OS
// replaces (browser_posix.cpp).
void OpenBrowser(const std::string& url);

// The folder holding the running executable (from /proc/self/exe), or "" when unknown.
std::string ExecutableDir();

// Looks a path up without reading it (stat). Fails with "stat <path>: <reason>".
Status StatPath(const std::string& path);
// True when StatPath succeeds.
bool FileExists(const std::string& path);

// Catches SIGINT and SIGTERM on whatever thread they arrive, and ignores SIGPIPE. Call once,
// early in main. Fails (naming the call and errno) when the queue or a handler cannot be set
// up; the process must not serve then, since it could not be stopped cleanly.
Status CatchStopSignals();

// Waits for the first SIGINT or SIGTERM and returns its number. Signals after the first are not
// acted on (the queue has room for one). REQUIRES: CatchStopSignals ran first.
int WaitForStopSignal();

// Caps glibc's malloc arenas at `arenas` (mallopt M_ARENA_MAX). By default every thread that
// allocates while others hold the arenas gets one of up to 8 per core, and each keeps what a
// large request freed in it; a few arenas keep the heap close to what is in use. A number the
// environment already chose (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES) is
// left alone, and so is the heap when the program does not run on glibc. Fails only when
// mallopt refuses. Call before the server's threads start.
Status LimitMallocArenas(int arenas);

// Gives free heap memory back to the system (malloc_trim) after work that handled much data, such
// as storing a large document: glibc keeps freed memory in its arenas for reuse, so without this a
// few large requests leave the process hundreds of megabytes above what it uses.
class MemoryRelease {
 public:
  // Work that handled at least `min_bytes` leads to a release. `before_trim` runs first, in order,
  // on each release: caches of other services that give their memory back to the heap (idle
  // database connections, an encoder's scratch) so that the trim can return it to the system.
  explicit MemoryRelease(size_t min_bytes, std::vector<std::function<void()>> before_trim = {})
      : min_bytes_(min_bytes), before_trim_(std::move(before_trim)) {}
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // After work that handled `bytes`: releases when bytes reach the threshold. One release at a
  // time; a call while another thread releases returns at once (that release serves both).
  // Returns whether this call released.
  bool AfterLargeWork(size_t bytes) const;

  // Releases unconditionally (one at a time, as above), e.g. once a busy spell is over.
  bool Release() const { return AfterLargeWork(min_bytes_); }

  size_t min_bytes() const { return min_bytes_; }

 private:
  const size_t min_bytes_;
  const std::vector<std::function<void()>> before_trim_;
  mutable std::atomic<bool> trimming_{false};
};

}  // namespace tw::platform
