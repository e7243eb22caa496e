#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace velmora::io {

// Reads a descriptor from its current offset to its end in pieces. A regular file
// is mapped a window at a time (no copy, and resident memory stays at one window
// whatever the file's size); anything else is read into a buffer.
class PieceReader {
 public:
  explicit PieceReader(int fd, std::size_t window = 4 << 20);
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next piece; empty at the end of the file. Valid until the next call.
  // Throws velmora::Error on a read failure.
  std::string_view next();

 private:
  void unmap();
  int fd_;
  std::size_t window_;
  bool mapped_ = false;
  long long offset_ = 0;
  long long size_ = 0;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// Writes all bytes; throws velmora::Error with the system's description.
void write_all(int fd, const char* data, std::size_t size);

}  // namespace velmora::io
