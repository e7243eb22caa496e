// Differential libFuzzer target for the codec's vector kernels: every converter
// that has vector code, at every level this CPU runs, against the scalar code,
// on the same input cut into the same pieces. What they write and what they
// count as replaced must be identical.
//
// The first bytes choose: the converter (UTF-8 validation, decoding or encoding;
// a single-byte charset's decoding or encoding; UTF-8 to it or from it), the
// shape of the text (raw bytes, mostly valid UTF-8 of every length, the same
// between long ASCII runs, or single-byte text), the single-byte charset, two
// places where the input is cut (anywhere, so inside sequences too) and, for
// the ASCII runs, their length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/codec.h"
#include "velmora/codec/simd.h"

namespace codec = velmora::codec;
namespace simd = velmora::codec::simd;

namespace {

const char* const single_byte[] = {"windows-1251", "koi8-r",      "cp866",  "ISO 8859-5",
                                   "IBM037",       "CP1252",      "KOI8-U", "MACCYRILLIC",
                                   "ISO-8859-7",   "windows-1250"};

// UTF-8 of every length and of every lead byte's range, and ill-formed pieces.
const char* const others[] = {
    "\xC2\xA0",
    "\xC2\xAB",
    "\xC3\xA9",
    "\xCE\xB1",
    "\xD2\x90",
    "\xD3\x81",
    "\xDF\xBF",
    "\xC5\x93",
    "\xE2\x80\x94",
    "\xE2\x82\xAC",
    "\xE2\x84\x96",
    "\xEF\xBF\xBD",
    "\xE0\xA0\x80",
    "\xED\x9F\xBF",
    "\xEF\xBB\xBF",
    "\xF0\x9F\x98\x80",
    "\xF4\x8F\xBF\xBF",
    "\xED\xA0\x80",
    "\xE2\x82",
    "\xF0\x9F\x98",
    "\xC0\xAF",
    "\xC1",
    "\xF5",
    "\xFF",
    "\x80",
    "\xBF",
    "\xE0\x80\x80",
    "\xF0\x80\x80\x80",
    "\xF4\x90\x80\x80",
    "\xD0",
};
constexpr std::size_t other_count = sizeof others / sizeof others[0];

// Mostly Cyrillic and ASCII, one other piece where the byte says so.
void append_utf8(std::string& text, unsigned char b) {
  if (b < 0x60) {
    text += b < 0x08 ? (b & 1 ? '\n' : '\r') : static_cast<char>(0x20 + b);
  } else if (b < 0xD0) {
    unsigned cp = 0x400 + (b - 0x60);  // U+0400-U+046F
    text += static_cast<char>(0xC0 | cp >> 6);
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    text += others[(b - 0xD0) % other_count];
  }
}

std::string shaped(unsigned shape, unsigned run, std::string_view raw) {
  std::string text;
  switch (shape % 4) {
    case 0:
      return std::string(raw);
    case 1:
      for (char c : raw) append_utf8(text, static_cast<unsigned char>(c));
      return text;
    case 2: {
      std::string runs(run * 7 + 1, 'a');
      text = runs;
      for (char c : raw) append_utf8(text, static_cast<unsigned char>(c));
      return text + runs;
    }
    default:
      // Single-byte text: letters above 0x80, spaces and line ends.
      for (char c : raw) {
        auto b = static_cast<unsigned char>(c);
        text += b < 0x20 ? (b < 0x10 ? ' ' : '\n') : static_cast<char>(b | 0x80);
      }
      return text;
  }
}

struct Outcome {
  std::string out;
  std::size_t first = 0, second = 0;
  bool operator==(const Outcome&) const = default;
};

template <typename Feed>
void pieces(std::string_view in, std::size_t cut1, std::size_t cut2, Feed feed) {
  feed(in.substr(0, cut1), false);
  feed(in.substr(cut1, cut2 - cut1), false);
  feed(in.substr(cut2), true);
}

// One of the converters with vector code, run at the level that is pinned now.
Outcome run(unsigned kind, const std::string& text, const char* charset, bool bom, std::size_t cut1,
            std::size_t cut2) {
  codec::Bytes out;
  auto decode = [&](std::unique_ptr<codec::Decoder> d) {
    pieces(text, cut1, cut2, [&](std::string_view s, bool last) { d->decode(s, out, last); });
    return Outcome{std::string(out.view()), d->replaced(), 0};
  };
  auto encode = [&](std::unique_ptr<codec::Encoder> e) {
    pieces(text, cut1, cut2, [&](std::string_view s, bool last) { e->encode(s, out, last); });
    return Outcome{std::string(out.view()), e->replaced(), 0};
  };
  auto transcode = [&](codec::Transcoder t) {
    pieces(text, cut1, cut2, [&](std::string_view s, bool last) { t.transcode(s, out, last); });
    return Outcome{std::string(out.view()), t.undefined(), t.unmappable()};
  };
  switch (kind % 7) {
    case 0:
      return {{}, codec::valid_utf8_prefix(text), 0};
    case 1:
      return decode(bom ? codec::make_utf8_bom_decoder() : codec::make_decoder("UTF-8"));
    case 2:
      return encode(codec::make_encoder("UTF-8"));
    case 3:
      return decode(codec::make_decoder(charset));
    case 4:
      return encode(codec::make_encoder(charset));
    case 5:
      return transcode(
          codec::Transcoder(codec::make_decoder("UTF-8"), codec::make_encoder(charset)));
    default:
      return transcode(
          codec::Transcoder(codec::make_decoder(charset), codec::make_encoder("UTF-8")));
  }
}

std::vector<simd::Level> vector_levels() {
  std::vector<simd::Level> levels;
  for (auto l : {simd::Level::sse41, simd::Level::avx2, simd::Level::avx512})
    if (simd::supported(l)) levels.push_back(l);
  return levels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static const std::vector<simd::Level> levels = vector_levels();
  const std::string text =
      shaped(data[0], data[4], std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5));
  const char* charset = single_byte[data[1] % (sizeof single_byte / sizeof single_byte[0])];
  const bool bom = data[0] & 0x80;
  std::size_t cut1 = (data[2] * 37u) % (text.size() + 1),
              cut2 = (data[3] * 61u) % (text.size() + 1);
  if (cut1 > cut2) std::swap(cut1, cut2);

  const unsigned kind = data[0] >> 2 & 7;
  simd::pin_level(simd::Level::scalar);
  const Outcome want = run(kind, text, charset, bom, cut1, cut2);
  for (simd::Level level : levels) {
    simd::pin_level(level);
    if (!(run(kind, text, charset, bom, cut1, cut2) == want)) std::abort();
  }
  simd::pin_level(simd::best_level());
  return 0;
}
