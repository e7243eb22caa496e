// LD_PRELOAD shim for crash tests: kills the process with SIGKILL just before its
// k-th call that changes a file (VELMORA_KILL_AT=k), so that every step of an
// in-place conversion can be interrupted, however short. Counted: writes, cuts,
// copies, creations, renames, removals, flushes and changes of owner, mode or times.
// VELMORA_NO_SYNC=1 makes the flushes do nothing, to tell their cost from the rest.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>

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
FORWARD(int, unlink, (const char* p), (p))
FORWARD(int, unlinkat, (int d, const char* p, int f), (d, p, f))
FORWARD(int, fchmod, (int fd, mode_t m), (fd, m))
FORWARD(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
FORWARD(int, futimens, (int fd, const struct timespec t[2]), (fd, t))

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  step();
  return no_sync() ? 0 : next(fd);
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  step();
  return no_sync() ? 0 : next(fd);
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
