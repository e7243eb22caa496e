/*
 * Streams a descriptor's bytes in pieces without loading a whole file, and writes a buffer out
 * completely. The reader picks its way at construction: a seekable regular file is mapped window
 * by window, anything else goes through read into a buffer. If a mapping fails later, it moves
 * over to the buffer for good, at the same position.
 */
#include "velmora/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/error.h"

namespace velmora::io {

PieceReader::PieceReader(int fd, std::size_t window) : fd_(fd), window_(window) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
      mapped_ = true;
      offset_ = pos;
      // The size is fixed here, so bytes appended to a mapped file later are not read.
      size_ = st.st_size;
      ::posix_fadvise(fd, pos, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  if (!mapped_) buffer_.reset(new char[window_]);
}

PieceReader::~PieceReader() {
  unmap();
}

void PieceReader::unmap() {
  if (map_) ::munmap(map_, map_len_);
  map_ = nullptr;
}

std::string_view PieceReader::next() {
  if (mapped_) {
    unmap();
    if (offset_ >= size_) return {};
    // Windows start on page boundaries: the offset only ever advances by whole windows
    // after the first, which may begin inside a page.
    long long page = ::sysconf(_SC_PAGESIZE);
    // mmap accepts only page-aligned offsets. With 4096-byte pages, a start at 5000 gives base
    // 4096, and the piece begins 904 bytes into the window.
    long long base = offset_ / page * page;
    std::size_t len = static_cast<std::size_t>(std::min<long long>(window_, size_ - base));
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, base);
    if (m == MAP_FAILED) {
      // A file that cannot be mapped is read like a pipe from here on.
      mapped_ = false;
      buffer_.reset(new char[window_]);
      // Mapping did not move the descriptor's own offset, so read has to be placed where the last
      // piece ended.
      if (::lseek(fd_, offset_, SEEK_SET) < 0) throw Error(system_error_text(errno));
      return next();
    }
    map_ = m;
    map_len_ = len;
    std::string_view piece(static_cast<char*>(m) + (offset_ - base), len - (offset_ - base));
    offset_ = base + len;
    return piece;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.get(), window_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(system_error_text(errno));
    return {buffer_.get(), static_cast<std::size_t>(n)};
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(system_error_text(errno));
    data += n, size -= n;
  }
}

}  // namespace velmora::io
