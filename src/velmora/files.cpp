/*
 * Wraps Linux file calls so that a failure surfaces as an exception, and builds copying, naming,
 * flushing and renaming steps on them. The opening functions hand out owning Fd objects, while the
 * copy and sync functions borrow raw descriptors that the caller must keep open. The pieces chain:
 * free_name proposes a name, create_new claims it, copy_into fills it, a sync call flushes it, a
 * rename moves it into place, and sync_folder_of makes the new entry durable.
 */
#include "velmora/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/error.h"

namespace velmora::files {

// Takes the error number by value, so building the message cannot disturb it; callers pass errno
// right after the failing call.
void fail(const std::string& path, int err) {
  throw Error(path + ": " + system_error_text(err));
}

namespace {

[[noreturn]] void changed(const std::string& path) {
  throw Error(path + ": файл изменился во время обработки");
}

void require_regular(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  throw Error(path + ": не является обычным файлом");
}

// Checks the type by name first, so a FIFO or device is normally never opened, then again on the
// descriptor, which can no longer be swapped. O_NONBLOCK covers the gap between the two: if a FIFO
// slips in, open does not hang.
Fd open_regular(const std::string& path, int mode) {
  // A FIFO would hold open() until a writer comes, and a device may never end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail(path, errno);
  require_regular(st, path);
  int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  // Owned from here on, so a throw from the checks below still closes the descriptor.
  Fd f(fd);
  require_regular(stat_of(fd, path), path);  // the name may have changed since stat
  // O_NONBLOCK was needed only for the open itself; callers get an ordinary blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(path, errno);
  return f;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Fd::close(const std::string& path) {
  int fd = fd_;
  // Given up before closing, so the destructor cannot close the same number again if this throws.
  // On Linux the descriptor is released even when close reports EINTR, so that case is neither
  // retried nor reported.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fail(path, errno);
}

Fd open_read(const std::string& path) {
  return open_regular(path, O_RDONLY);
}

Fd open_write(const std::string& path) {
  return open_regular(path, O_WRONLY);
}

struct stat stat_of(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(path, errno);
  return st;
}

void copy_into(int src, const std::string& src_path, int dst, const std::string& dst_path,
               const struct stat& meta) {
  const off_t size = meta.st_size;
  // Both ways of copying use these explicit offsets and leave the descriptors' own positions
  // alone, so a switch midway resumes at the exact byte reached.
  off_t in_off = 0, out_off = 0;
  bool kernel_copy = true;
  std::unique_ptr<char[]> buf;
  static constexpr std::size_t piece = 1 << 20;
  while (in_off < size) {
    ssize_t n = 0;
    if (kernel_copy) {
      // In the kernel, and a shared extent where the file system offers one.
      n = ::copy_file_range(src, &in_off, dst, &out_off, size - in_off, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        // These errors mean the kernel cannot copy between this pair of files, so the rest goes
        // through the buffer, which is allocated only then.
        kernel_copy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(dst_path, errno);
    } else {
      if (!buf) buf.reset(new char[piece]);
      n = ::pread(src, buf.get(), std::min<off_t>(piece, size - in_off), in_off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(src_path, errno);
      in_off += n;
      // pwrite may take less than asked, so the piece is written out fully before the next read.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(dst, buf.get() + done, n - done, out_off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail(dst_path, errno);
        done += w, out_off += w;
      }
    }
    if (n == 0) changed(src_path);  // shorter than measured
  }
  char more;
  ssize_t extra;
  // One byte read at the measured size must hit end of file; getting one means the source grew.
  // This also covers an empty source, for which the loop above never runs.
  do extra = ::pread(src, &more, 1, size);
  while (extra < 0 && errno == EINTR);
  if (extra < 0) fail(src_path, errno);
  if (extra > 0) changed(src_path);
  // Drops what remains of a destination that was longer than the source.
  if (::ftruncate(dst, out_off) != 0) fail(dst_path, errno);
  // Before the mode: a change of owner clears the set-user-ID bits.
  if (::fchown(dst, meta.st_uid, meta.st_gid) != 0) (void)::fchown(dst, -1, meta.st_gid);
  if (::fchmod(dst, meta.st_mode & 07777) != 0) fail(dst_path, errno);
  // Set last, because writing and truncating would move the modification time again.
  struct timespec times[2] = {meta.st_atim, meta.st_mtim};
  if (::futimens(dst, times) != 0) fail(dst_path, errno);
}

std::string sibling_name(const std::string& base, std::string_view tail) {
  constexpr std::size_t name_max = NAME_MAX;
  std::size_t slash = base.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t name_len = base.size() - name_start;
  if (name_len + tail.size() <= name_max || tail.size() >= name_max)
    return base + std::string(tail);
  // With a 250-byte name and an 11-byte tail, 261 exceeds 255, so 244 bytes of the name stay.
  // Folders before the last slash do not count towards the limit.
  std::size_t cut = name_start + (name_max - tail.size());
  // Not inside a UTF-8 character.
  while (cut > name_start && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return base.substr(0, cut) + std::string(tail);
}

// Only looks, reserving nothing: another process may take the name before it is created, which
// create_new reports as an empty Fd. lstat makes a dangling symbolic link count as taken.
std::string free_name(const std::string& base, std::string (*tail)()) {
  // 4096 names at three digits: far more draws than that means every name is taken.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::string candidate = sibling_name(base, tail());
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      fail(candidate, errno);
    }
  }
  fail(base + "*", EEXIST);
}

Fd create_new(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) fail(path, errno);
  return Fd(fd);
}

std::string random_hex3() {
  unsigned char bytes[2];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static unsigned counter = 0;
    // The multiplier of the counter is odd, so the low 12 bits kept below differ over 4096
    // successive fallback calls in a process.
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter * 40503u;
    bytes[0] = static_cast<unsigned char>(v >> 8), bytes[1] = static_cast<unsigned char>(v);
  }
  char out[4];
  // Keeps the low 12 bits: bytes AB and CD give "bcd", and small values are padded with zeros.
  std::snprintf(out, sizeof out, "%03x", ((bytes[0] << 8) | bytes[1]) & 0xFFF);
  return out;
}

std::string new_suffix() {
  return ".new." + random_hex3() + random_hex3();
}

void sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) fail(path, errno);
}

void sync_data(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) fail(path, errno);
}

void sync_file_system(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) fail(path, errno);
}

void sync_folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current folder.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail(folder, errno);
  // Some file systems cannot sync a folder and keep their entries safe otherwise.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) fail(folder, errno);
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) fail(".", errno);
  return std::string(cwd.get()) + "/" + path;
}

void rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(to, errno);
}

// The fallback takes two steps, so both names exist for a moment, and they both remain if the
// unlink fails.
void rename_new(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) fail(to, errno);
  // A file system without the flag: a hard link cannot replace a name either.
  if (::link(from.c_str(), to.c_str()) != 0) fail(to, errno);
  if (::unlink(from.c_str()) != 0) fail(from, errno);
}

void remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) fail(path, errno);
}

}  // namespace velmora::files
