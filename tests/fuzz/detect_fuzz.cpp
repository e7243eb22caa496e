// libFuzzer target for detection and repair: any bytes must give a sane answer
// without a crash, and repair of any text (read as UTF-8) must answer a chain
// whose steps give the text it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/codec.h"

namespace codec = velmora::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  codec::Detection d = codec::detect(bytes);
  if (d.confidence < 0 || d.confidence > 1 || (d.binary && d.confident)) std::abort();
  if (!d.binary && d.ranked.empty()) std::abort();

  codec::Bytes pivot;
  codec::make_decoder("UTF-8")->decode(bytes.substr(0, 512), pivot, true);
  std::u32string text = codec::from_pivot(pivot.view());
  auto chains = codec::repair(text);
  if (chains.empty()) std::abort();
  for (const auto& c : chains) {
    std::u32string t = text;
    for (const auto& s : c.steps) {
      codec::Bytes b, p;
      codec::Transcoder tr(codec::make_decoder("UTF-8"), codec::make_encoder(s.enc_from));
      tr.transcode(codec::to_pivot(t), b, true);
      codec::make_decoder(s.enc_to)->decode(b.view(), p, true);
      t = codec::from_pivot(p.view());
    }
    if (t != c.text) std::abort();
  }
  return 0;
}
