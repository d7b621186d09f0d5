// Counts a server's password hashing, for bench/login/guessing.py: preloaded into the server, it
// passes every PKCS5_PBKDF2_HMAC call on to libcrypto and writes the running count, as decimal
// text, over the file named by TIDEWELL_PBKDF2_COUNT_FILE.
//   cc -shared -fPIC -O2 -o count_pbkdf2.so count_pbkdf2.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*Pbkdf2Fn)(const char*, int, const unsigned char*, int, int, const void*, int, unsigned char*);

static atomic_long calls;

int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const void* digest, int keylen, unsigned char* out) {
  static Pbkdf2Fn next;
  if (next == NULL) next = (Pbkdf2Fn)dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC");
  const int ok = next(pass, passlen, salt, saltlen, iter, digest, keylen, out);
  const long n = atomic_fetch_add(&calls, 1) + 1;
  const char* path = getenv("TIDEWELL_PBKDF2_COUNT_FILE");
  if (path != NULL) {
    char text[32];
    const int len = snprintf(text, sizeof text, "%020ld\n", n);
    const int fd = open(path, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) {
      const ssize_t written = pwrite(fd, text, (size_t)len, 0);
      (void)written;  // a count lost now is written over by the next call
      close(fd);
    }
  }
  return ok;
}
