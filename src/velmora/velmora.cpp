#include "velmora/velmora.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/text.h"
#include "velmora/codec.h"

namespace velmora {

const std::vector<std::string> Velmora::default_text_encodings = {"UTF-8", "windows-1251", "koi8-r",
                                                                  "cp866", "ISO 8859-5"};
const std::vector<std::string> Velmora::default_file_encodings = {
    "UTF-8", "UTF-8 (BOM)", "windows-1251", "koi8-r", "cp866", "ISO 8859-5"};

std::vector<std::string> parse_encoding_list(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = text::trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

Velmora::Velmora(config::Config& settings, std::string log)
    : log_file(std::move(log)),
      config(settings["velmora"]),
      text_encodings(parse_encoding_list(config.get("text_encodings"))),
      file_encodings(parse_encoding_list(config.get("file_encodings"))) {}

std::u32string Velmora::convert_text(std::string_view enc_from, std::string_view enc_to,
                                     std::u32string_view text) const {
  auto encoder = codec::make_encoder(enc_from);
  auto decoder =
      enc_to == utf8_bom_encoding ? codec::make_utf8_bom_decoder() : codec::make_decoder(enc_to);
  codec::Bytes bytes, pivot;
  encoder->encode(codec::to_pivot(text), bytes, true);
  decoder->decode(bytes.view(), pivot, true);
  return codec::from_pivot(pivot.view());
}

bool Velmora::file_has_bom(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path + ": " + std::strerror(errno));
  char head[3];
  std::size_t got = 0;
  int err = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (err) throw Error(path + ": " + std::strerror(err));
  return got == 3 && std::string_view(head, 3) == utf8_bom;
}

}  // namespace velmora
