// libFuzzer target for the codec layer: any bytes through every kind of decoder,
// encoder and transcoder, whole and in pieces, must neither crash nor differ, in
// what they write or in what they count as replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora/codec.h"

namespace codec = velmora::codec;

namespace {

const char* const names[] = {"UTF-8",  "windows-1251", "koi8-r",      "cp866",      "ISO 8859-5",
                             "UTF-16", "SHIFT_JIS",    "ISO-2022-JP", "UTF-8 (BOM)"};
constexpr std::size_t name_count = sizeof names / sizeof names[0];

std::unique_ptr<codec::Decoder> decoder(std::size_t i) {
  return i == name_count - 1 ? codec::make_utf8_bom_decoder() : codec::make_decoder(names[i]);
}
std::unique_ptr<codec::Encoder> encoder(std::size_t i) {
  return i == name_count - 1 ? codec::make_utf8_bom_encoder() : codec::make_encoder(names[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t from = data[0] % name_count, to = data[1] % name_count;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);

  codec::Transcoder whole(decoder(from), encoder(to));
  codec::Transcoder split(decoder(from), encoder(to));
  codec::Bytes a, b;
  whole.transcode(in, a, true);
  split.transcode(in.substr(0, cut), b, false);
  split.transcode(in.substr(cut), b, true);
  if (a.view() != b.view()) std::abort();
  // Replacements are counted alike however the input is cut, and each one wrote
  // at least a byte.
  if (whole.undefined() != split.undefined() || whole.unmappable() != split.unmappable())
    std::abort();
  if (whole.undefined() + whole.unmappable() > a.size()) std::abort();

  // The input as pivot text (any bytes) through an encoder, and code points back.
  codec::Bytes c;
  encoder(to)->encode(in, c, true);
  std::u32string text;
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    uint32_t v;
    __builtin_memcpy(&v, in.data() + i, 4);
    text += static_cast<char32_t>(v);
  }
  codec::Bytes d;
  encoder(to)->encode(codec::to_pivot(text), d, true);
  codec::from_pivot(d.view());
  return 0;
}
