// libFuzzer target for detection and repair. Any bytes give a sane verdict, the
// same whole and cut in two pieces. Repair of any text (the bytes read as UTF-8)
// answers chains whose steps the codec layer knows and, replayed through it,
// give the text the chain reports, wherever the text held nothing that stands
// for a lost byte (U+FFFD, "?", a C1 control) and no byte had to be put back;
// a letter or dash put back where a dropped byte left no trace is the one
// difference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/codec.h"

namespace codec = velmora::codec;

namespace {

// One encoder and decoder per name for the whole run: the single-byte ones and
// UTF-8 keep no state once a piece marked last is through.
struct Codec {
  std::unique_ptr<codec::Encoder> encoder;
  std::unique_ptr<codec::Decoder> decoder;
};
Codec& codec_of(const std::string& name) {
  static std::map<std::string, Codec> all;
  auto it = all.find(name);
  if (it == all.end())
    it = all.emplace(name, Codec{codec::make_encoder(name), codec::make_decoder(name)}).first;
  return it->second;
}

bool stands_for_lost(char32_t c) {
  return c == U'\uFFFD' || c == U'?' || (c >= 0x80 && c <= 0x9F);
}

// The letters a step may put back where a byte was dropped with no trace: those
// the right charset reads the bytes as that the wrong one leaves undefined
// (windows-1252's, where the step names ISO 8859-1), and from windows-1252 or
// ISO 8859-1 to windows-1251 all its letters from 80 to 9F and «’». None when
// it reads UTF-8, whose lost bytes the bytes around them show.
const std::u32string& droppable(const codec::RepairStep& s) {
  static std::map<std::string, std::u32string> all;
  auto [it, fresh] = all.try_emplace(s.enc_from + "\n" + s.enc_to);
  if (!fresh || s.enc_to == "UTF-8") return it->second;
  static codec::Bytes out;
  auto read = [](const std::string& name, char byte) {
    out.clear();
    codec_of(name).decoder->decode(std::string_view(&byte, 1), out, true);
    return codec::from_pivot(out.view());
  };
  std::u32string& letters = it->second;
  // The Cyrillic letter the step's right charset reads `b` as, if it is one.
  auto add_letter = [&](int b) {
    const std::u32string letter = read(s.enc_to, static_cast<char>(b));
    if (letter.size() == 1 && letter[0] >= 0x400 && letter[0] <= 0x52F) letters += letter[0];
  };
  for (const std::string& wrong :
       {s.enc_from, std::string(s.enc_from == "ISO-8859-1" ? "windows-1252" : s.enc_from)}) {
    for (int b = 0x80; b <= 0xFF; ++b) {
      if (read(wrong, static_cast<char>(b)) == U"\uFFFD") add_letter(b);
    }
  }
  // windows-1251 read as ISO 8859-1 may have dropped every byte from 80 to 9F
  // (the step is named windows-1252 where the text kept none): its letters
  // there, the apostrophe «’» at 92 and the dash «—» at 97.
  if (s.enc_to == "windows-1251" && (s.enc_from == "windows-1252" || s.enc_from == "ISO-8859-1")) {
    for (int b = 0x80; b <= 0x9F; ++b) add_letter(b);
    letters += U"\u2019\u2014";
  }
  return letters;
}

// Whether `text` is `replayed` with some of `letters` put in here and there: a
// byte dropped with nothing in its place comes back as a letter that makes a
// word, and the replay, which reads no byte there, lacks it.
bool with_letters_put_back(std::u32string_view replayed, std::u32string_view text,
                           std::u32string_view letters) {
  std::size_t i = 0;
  for (char32_t c : text) {
    if (i < replayed.size() && replayed[i] == c)
      ++i;
    else if (letters.find(c) == std::u32string_view::npos)
      return false;
  }
  return i == replayed.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  codec::Detection d = codec::detect(bytes);
  if (d.confidence < 0 || d.confidence > 1 || (d.binary && d.confident)) std::abort();
  if (!d.binary && d.ranked.empty()) std::abort();
  codec::Detector pieces;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  pieces.feed(bytes.substr(0, cut));
  pieces.feed(bytes.substr(cut));
  codec::Detection e = pieces.finish();
  if (e.name != d.name || e.binary != d.binary || e.confident != d.confident ||
      e.confidence != d.confidence)
    std::abort();

  // Buffers for the whole run: a fresh one is at least 4 KiB, which the
  // sanitizer fills and quarantines on every call; `t` likewise, and the text's
  // pivot form is made once for every chain.
  static codec::Bytes pivot, b, p;
  static std::string t;
  pivot.clear();
  codec_of("UTF-8").decoder->decode(bytes.substr(0, 160), pivot, true);
  const std::u32string text = codec::from_pivot(pivot.view());
  const auto chains = codec::repair(text);
  if (chains.empty()) std::abort();
  if (chains.front().steps.empty() && chains.front().text != text) std::abort();
  bool plain = true;
  for (char32_t c : text) plain &= !stands_for_lost(c);
  const std::string start = codec::to_pivot(text);
  for (const auto& c : chains) {
    if (c.steps.size() > 2 || (!c.steps.empty() && c.text == text)) std::abort();
    t.assign(start);
    for (const auto& s : c.steps) {
      b.clear();
      p.clear();
      codec_of(s.enc_from).encoder->encode(t, b, true);
      codec_of(s.enc_to).decoder->decode(b.view(), p, true);
      t.assign(p.view());
    }
    if (!plain) continue;
    const std::u32string replayed = codec::from_pivot(t);
    bool lossless = true;
    for (char32_t ch : replayed) lossless &= ch != U'\uFFFD' && ch != U'?';
    std::u32string_view letters;
    if (!c.steps.empty()) letters = droppable(c.steps.back());
    if (lossless && !with_letters_put_back(replayed, c.text, letters)) std::abort();
  }
  return 0;
}
