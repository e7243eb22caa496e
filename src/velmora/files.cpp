#include "velmora/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/error.h"
#include "velmora/io.h"

namespace velmora::files {

void fail(const std::string& path, int err) {
  throw Error(path + ": " + std::strerror(err));
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Fd::close(const std::string& path) {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fail(path, errno);
}

Fd open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  Fd f(fd);
  struct stat st = stat_of(fd, path);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  return f;
}

Fd open_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  return Fd(fd);
}

struct stat stat_of(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(path, errno);
  return st;
}

void copy_into(int src, const std::string& src_path, int dst, const std::string& dst_path,
               const struct stat& meta) {
  off_t in_off = 0, out_off = 0;
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = 0;
    if (kernel_copy) {
      // In the kernel, and a shared extent where the file system offers one.
      n = ::copy_file_range(src, &in_off, dst, &out_off, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        kernel_copy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(dst_path, errno);
    } else {
      static constexpr std::size_t piece = 1 << 20;
      std::unique_ptr<char[]> buf(new char[piece]);
      for (;;) {
        n = ::pread(src, buf.get(), piece, in_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(src_path, errno);
        if (n == 0) break;
        in_off += n;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::pwrite(dst, buf.get() + done, n - done, out_off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) fail(dst_path, errno);
          done += w, out_off += w;
        }
      }
      n = 0;
    }
    if (n == 0) break;
  }
  if (::ftruncate(dst, out_off) != 0) fail(dst_path, errno);
  if (::fchmod(dst, meta.st_mode & 07777) != 0) fail(dst_path, errno);
  struct timespec times[2] = {meta.st_atim, meta.st_mtim};
  if (::futimens(dst, times) != 0) fail(dst_path, errno);
}

std::string random_hex3() {
  unsigned char bytes[2];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter * 40503u;
    bytes[0] = static_cast<unsigned char>(v >> 8), bytes[1] = static_cast<unsigned char>(v);
  }
  char out[4];
  std::snprintf(out, sizeof out, "%03x", ((bytes[0] << 8) | bytes[1]) & 0xFFF);
  return out;
}

Fd create_exclusive(const std::string& base, std::string (*suffix)(), std::string& path) {
  // 4096 names at three digits: far more draws than that means every name is taken.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::string candidate = base + suffix();
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = candidate;
      return Fd(fd);
    }
    if (errno != EEXIST) fail(candidate, errno);
  }
  fail(base + "*", EEXIST);
}

namespace {
std::string six_hex() {
  return "." + random_hex3() + random_hex3();
}
}  // namespace

void copy_to_by_rename(int src, const std::string& src_path, const struct stat& meta,
                       const std::string& target) {
  std::string tmp;
  Fd out = create_exclusive(target + ".new", six_hex, tmp);
  try {
    copy_into(src, src_path, out.get(), tmp, meta);
    out.close(tmp);
    rename_over(tmp, target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(to, errno);
}

void remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) fail(path, errno);
}

}  // namespace velmora::files
