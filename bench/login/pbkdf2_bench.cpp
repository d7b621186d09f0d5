// The floor under a login: PBKDF2-HMAC-SHA256 with the stored iteration count, run by T threads
// for a fixed time, with nothing else around it. Prints one JSON line:
//   {"threads":T,"iterations":N,"derivations":D,"seconds":S,"per_second":R}
//
//   pbkdf2_bench [threads=1] [seconds=5] [iterations=600000]
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const int iterations = argc > 3 ? std::atoi(argv[3]) : 600000;
  if (threads < 1 || seconds <= 0 || iterations < 1) {
    std::fprintf(stderr, "usage: pbkdf2_bench [threads] [seconds] [iterations]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const char password[] = "Adm1n-Bench-Pass";
      unsigned char salt[16] = {static_cast<unsigned char>(t)};
      unsigned char key[32];
      while (Clock::now() < deadline) {
        PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, iterations, EVP_sha256(), sizeof key,
                          key);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"threads\":%d,\"iterations\":%d,\"derivations\":%ld,\"seconds\":%.3f,\"per_second\":%.3f}\n",
              threads, iterations, done.load(), elapsed, double(done.load()) / elapsed);
  return 0;
}
