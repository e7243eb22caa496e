// velmora-transcode FROM TO [FILE]: FILE (or standard input) decoded with FROM and
// encoded with TO by the engine's codec rules, to standard output, in bounded memory.
// Exactly "UTF-8 (BOM)" means BOM-aware UTF-8 on either side.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/codec.h"
#include "velmora/io.h"
#include "velmora/velmora.h"

namespace {

using velmora::Velmora;
namespace codec = velmora::codec;

int usage() {
  std::fprintf(stderr, "usage: velmora-transcode FROM TO [FILE]\n");
  return 2;
}

int transcode(std::string_view from, std::string_view to, const char* file) {
  std::unique_ptr<codec::Decoder> decoder;
  std::unique_ptr<codec::Encoder> encoder;
  try {
    decoder = from == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_decoder()
                                                 : codec::make_decoder(from);
    encoder =
        to == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder() : codec::make_encoder(to);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 2;
  }
  int in = 0;
  if (file) {
    in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::fprintf(stderr, "velmora-transcode: %s: %s\n", file, std::strerror(errno));
      return 1;
    }
  }
  codec::Transcoder transcoder(std::move(decoder), std::move(encoder));
  codec::Bytes out;
  try {
    velmora::io::PieceReader reader(in, 1 << 20);
    for (;;) {
      std::string_view piece = reader.next();
      out.clear();
      transcoder.transcode(piece, out, piece.empty());
      velmora::io::write_all(1, out.data(), out.size());
      if (piece.empty()) break;
    }
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 1;
  }
  if (file) ::close(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  return transcode(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
}
