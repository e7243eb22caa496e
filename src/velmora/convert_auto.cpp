#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "velmora/files.h"
#include "velmora/in_place.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

// Detection reads a file in pieces of this size into one buffer, so its memory
// stays flat whatever the file's size; small enough to stay in the cache.
constexpr std::size_t piece_size = 256 * 1024;

}  // namespace

codec::Detection Velmora::detect_file(const std::string& path) const {
  // Only regular files are read (open_read refuses anything else before a byte
  // is read).
  files::Fd fd = files::open_read(path);
  return detect_stream(fd.get(), path);
}

codec::Detection Velmora::detect_stream(int fd, const std::string& name) {
  // Reading stops once detection is sure; ASCII and UTF-8 are verdicts on every
  // byte, so those are read whole, at the speed of the check.
  codec::Detector detector;
  std::unique_ptr<char[]> buffer(new char[piece_size]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), piece_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(name, errno);
    if (n == 0 || !detector.feed({buffer.get(), static_cast<std::size_t>(n)})) break;
  }
  return detector.finish();
}

// The same charset, or ASCII and a target that writes ASCII as it is.
bool in_place::already_in(std::string_view detected, std::string_view enc_to) {
  if (detected == enc_to) return true;
  if (detected == "UTF-8 (BOM)" || enc_to == Velmora::utf8_bom_encoding) return false;
  if (detected != "ASCII") return codec::normalise_name(detected) == codec::normalise_name(enc_to);
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  try {
    codec::Bytes out;
    codec::make_encoder(enc_to)->encode(ascii, out, true);
    return out.view() == ascii;
  } catch (const Error&) {
    return false;  // convert_file names the unknown target
  }
}

}  // namespace velmora
