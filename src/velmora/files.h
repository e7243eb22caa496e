#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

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

// Opens a regular file for reading or for writing in place (neither created nor
// emptied, so it keeps its identity). Anything else (a FIFO, a device, a folder)
// is refused before a byte is read: opening does not wait for a FIFO's other end,
// and the type is checked on the open descriptor.
Fd open_read(const std::string& path);
Fd open_write(const std::string& path);
struct stat stat_of(int fd, const std::string& path);

// Copies exactly meta.st_size bytes from src's start into dst (from its start, then
// cut to that length), then gives dst the owner and group (where allowed), the
// permission bits and the access and modification times of `meta`. A source that
// turns out longer or shorter than that fails: it changed under us.
void copy_into(int src, const std::string& src_path, int dst, const std::string& dst_path,
               const struct stat& meta);

// base + tail, the last part of base cut (on a character boundary) when the name
// would pass the file system's limit of 255 bytes.
std::string sibling_name(const std::string& base, std::string_view tail);

// A name base + tail() (shortened as above) that does not exist yet, to be created
// exclusively; throws when every name tried is taken.
std::string free_name(const std::string& base, std::string (*tail)());
// Creates `path` exclusively; an empty Fd with errno EEXIST when the name is taken.
Fd create_new(const std::string& path);

// Three random lower-case hexadecimal digits: the start of a random (version 4) UUID.
std::string random_hex3();
// ".new." and six random hexadecimal digits.
std::string new_suffix();

// Content and metadata of the open file on disk; its content (and size) only; the
// folder entry of `path`.
void sync(int fd, const std::string& path);
void sync_data(int fd, const std::string& path);
void sync_folder_of(const std::string& path);
// Everything of the file system that holds `fd` (data, metadata, folder entries):
// one flush for many files. Reports write-back errors of that file system.
void sync_file_system(int fd, const std::string& path);

// `path` made absolute against the current folder, never normalised.
std::string absolute(const std::string& path);

void rename_over(const std::string& from, const std::string& to);
// Renames, failing with EEXIST rather than replace what `to` names.
void rename_new(const std::string& from, const std::string& to);
void remove(const std::string& path);

}  // namespace velmora::files
