#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "velmora/files.h"
#include "velmora/in_place.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

constexpr std::size_t head_size = 1 << 20;

// At most `limit` bytes from the start of a regular file (anything else is
// refused before a byte is read).
std::string read_head(const std::string& path, std::size_t limit, std::size_t& size) {
  files::Fd fd = files::open_read(path);
  size = static_cast<std::size_t>(files::stat_of(fd.get(), path).st_size);
  std::string head(std::min(size, limit), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

codec::Detection Velmora::detect_file(const std::string& path) const {
  long long big = parse_whole_number(config.get("big_file_size"), "big_file_size");
  std::size_t size = 0;
  std::string head = read_head(path, big > 0 ? static_cast<std::size_t>(big) : 0, size);
  if (head.size() < size) head = read_head(path, head_size, size);
  return codec::detect(head);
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
