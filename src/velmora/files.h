#pragma once

#include <sys/stat.h>

#include <string>

// File-system steps of the in-place conversion. Every failure throws
// velmora::Error with the system's description and the path.
namespace velmora::files {

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes and reports a failure of close itself (a write that did not reach the disk).
  void close(const std::string& path);

 private:
  int fd_ = -1;
};

[[noreturn]] void fail(const std::string& path, int err);

Fd open_read(const std::string& path);
// For writing in place: neither created nor emptied, so the file keeps its identity.
Fd open_write(const std::string& path);
struct stat stat_of(int fd, const std::string& path);

// Copies everything from src's start into dst (from its start, then cut to the
// same length), then gives dst the permission bits and the access and
// modification times of `meta`.
void copy_into(int src, const std::string& src_path, int dst, const std::string& dst_path,
               const struct stat& meta);

// Creates base + suffix() exclusively, drawing a new suffix while the name is
// taken; returns the descriptor and sets `path`.
Fd create_exclusive(const std::string& base, std::string (*suffix)(), std::string& path);

// Three random lower-case hexadecimal digits: the start of a random (version 4) UUID.
std::string random_hex3();

// Replaces `target` by a full copy of the open file `src` (content, permission
// bits, times), written beside it and renamed over it: a link at the target's
// name is replaced, never written through.
void copy_to_by_rename(int src, const std::string& src_path, const struct stat& meta,
                       const std::string& target);

void rename_over(const std::string& from, const std::string& to);
void remove(const std::string& path);

}  // namespace velmora::files
