#pragma once

#include <string>
#include <string_view>
#include <vector>

// Charset detection and the repair of garbled Cyrillic text, by one model of how
// Cyrillic text reads: letter bigrams of six languages, case folded, with word
// boundaries and a cost for words of mixed case. Reached through codec.h.
namespace velmora::codec {

// How well a text reads: the cost of its best language, in nats (lower reads
// better), and how many characters were scored.
struct TextScore {
  double cost = 0;
  std::size_t chars = 0;
  std::string language;  // "ru", "uk", "be", "bg", "sr" or "mk"; empty without letters
};
TextScore score_text(std::u32string_view text);

struct Guess {
  std::string name;  // as the settings' lists spell it, or the codec layer's name
  double confidence = 0;
  std::string language;
};

struct Detection {
  // The best guess: "ASCII" for pure ASCII (and empty input), "UTF-8", "UTF-8 (BOM)",
  // "UTF-16" (with a BOM, which that name's decoder honours), or a single-byte
  // Cyrillic charset. Empty when the bytes are not text.
  std::string name;
  double confidence = 0;
  std::string language;
  bool binary = false;        // NUL bytes outside UTF-16, or mostly control bytes
  bool confident = false;     // sure enough to convert a file without asking
  std::vector<Guess> ranked;  // best first, the best included; charsets that
                              // decode these bytes alike are listed once
};
Detection detect(std::string_view bytes);

// The single-byte Cyrillic charsets that detection and repair consider, in the
// order that breaks ties.
const std::vector<std::string>& cyrillic_charsets();

// One step of a repair: encode with `enc_from`, decode with `enc_to` (the order of
// convert_text and of the text tab's two choices).
struct RepairStep {
  std::string enc_from;
  std::string enc_to;
};
struct RepairChain {
  std::vector<RepairStep> steps;  // empty: the text is left as it is
  std::u32string text;            // the text after the steps
  double cost = 0;                // score_text of `text`; lower reads better
};
// Chains of one and two steps over UTF-8 and the Cyrillic charsets, best first.
// The first is "no change" unless some chain reads clearly better.
std::vector<RepairChain> repair(std::u32string_view text, std::size_t max_chains = 8);

}  // namespace velmora::codec
