// Opening the default browser on a POSIX desktop. The only platform function that differs by
// operating system: a Windows build would start `rundll32 url.dll,FileProtocolHandler <url>`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform.h"

extern char** environ;

namespace tw::platform {
namespace {

// The first executable "xdg-open" on PATH, or "".
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + program;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return "";
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

void OpenBrowser(const std::string& url) {
  if (!HasDesktop()) return;
  const std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) return;

  // Everything the children need is prepared here: after fork in a threaded process only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  sigset_t none;
  sigemptyset(&none);

  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // The intermediate child forks the opener and leaves at once; the opener is adopted by init,
    // which reaps it, so this process waits only for the intermediate exit.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      // Undo what the server set for itself: blocked stop signals and an ignored SIGPIPE are
      // inherited across exec.
      ::signal(SIGPIPE, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) ::close(devnull);
      }
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tw::platform
