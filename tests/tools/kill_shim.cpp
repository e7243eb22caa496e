// LD_PRELOAD shim for crash tests: kills the process with SIGKILL just before its
// k-th call that changes a file (VELMORA_KILL_AT=k), so that every step of an
// in-place conversion can be interrupted, however short. Counted: writes, cuts,
// copies, creations, renames, links, removals, flushes and changes of owner, mode
// or times.
// The flushes (fsync, fdatasync, syncfs, sync_file_range, sync), for benchmarks:
// VELMORA_NO_SYNC=1 makes them do nothing, to tell their cost from the rest;
// VELMORA_FLUSH_MS=N makes each take N ms more, as on a slow device (a cheap USB
// stick takes about 20); VELMORA_FLUSH_COUNT=FILE appends their number to FILE at
// exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long kill_at() {
  static long k = [] {
    const char* v = std::getenv("VELMORA_KILL_AT");
    return v ? std::atol(v) : 0L;
  }();
  return k;
}

void step() {
  static long count = 0;
  if (kill_at() > 0 && ++count == kill_at()) ::raise(SIGKILL);
}

bool no_sync() {
  static bool off = std::getenv("VELMORA_NO_SYNC") != nullptr;
  return off;
}

long flush_ms() {
  static long ms = [] {
    const char* v = std::getenv("VELMORA_FLUSH_MS");
    return v ? std::atol(v) : 0L;
  }();
  return ms;
}

long flushes = 0;

// Every flush, before it runs (or instead of it).
bool flush() {
  ++flushes;
  if (flush_ms() > 0) {
    struct timespec t = {flush_ms() / 1000, (flush_ms() % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0) {
    }
  }
  return !no_sync();
}

__attribute__((destructor)) void report_flushes() {
  const char* to = std::getenv("VELMORA_FLUSH_COUNT");
  if (!to) return;
  if (FILE* f = std::fopen(to, "a")) {
    std::fprintf(f, "%ld\n", flushes);
    std::fclose(f);
  }
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#define FORWARD(ret, name, params, args)           \
  extern "C" ret name params {                     \
    static auto next = real<ret(*) params>(#name); \
    step();                                        \
    return next args;                              \
  }

FORWARD(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
FORWARD(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FORWARD(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t off), (fd, buf, n, off))
FORWARD(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
FORWARD(int, ftruncate, (int fd, off_t len), (fd, len))
FORWARD(int, ftruncate64, (int fd, off_t len), (fd, len))
FORWARD(ssize_t, copy_file_range, (int a, off_t* ao, int b, off_t* bo, size_t n, unsigned f),
        (a, ao, b, bo, n, f))
FORWARD(int, rename, (const char* a, const char* b), (a, b))
FORWARD(int, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b))
FORWARD(int, renameat2, (int da, const char* a, int db, const char* b, unsigned f),
        (da, a, db, b, f))
FORWARD(int, link, (const char* a, const char* b), (a, b))
FORWARD(int, linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f))
FORWARD(int, unlink, (const char* p), (p))
FORWARD(int, unlinkat, (int d, const char* p, int f), (d, p, f))
FORWARD(int, fchmod, (int fd, mode_t m), (fd, m))
FORWARD(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
FORWARD(int, futimens, (int fd, const struct timespec t[2]), (fd, t))

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  step();
  return flush() ? next(fd) : 0;
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  step();
  return flush() ? next(fd) : 0;
}

extern "C" int syncfs(int fd) {
  static auto next = real<int (*)(int)>("syncfs");
  step();
  return flush() ? next(fd) : 0;
}

extern "C" int sync_file_range(int fd, off64_t off, off64_t n, unsigned flags) {
  static auto next = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  step();
  return flush() ? next(fd, off, n, flags) : 0;
}

extern "C" void sync() {
  static auto next = real<void (*)()>("sync");
  step();
  if (flush()) next();
}

#define OPEN(name)                                                  \
  extern "C" int name(const char* path, int flags, ...) {           \
    static auto next = real<int (*)(const char*, int, ...)>(#name); \
    mode_t mode = 0;                                                \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {    \
      va_list ap;                                                   \
      va_start(ap, flags);                                          \
      mode = va_arg(ap, mode_t);                                    \
      va_end(ap);                                                   \
      step();                                                       \
    }                                                               \
    return next(path, flags, mode);                                 \
  }
OPEN(open)
OPEN(open64)
