#pragma once

#include <memory>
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

// detect() over bytes that come piece by piece (a file read in blocks): feed()
// answers whether more would change the verdict. It stops early only where the
// rest cannot matter: a byte-order mark, bytes that are plainly no text, or a
// sample that is plainly no UTF-8; ASCII and UTF-8 are verdicts on every byte.
class Detector {
 public:
  Detector();
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  bool feed(std::string_view piece);
  Detection finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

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
// Chains of one and two steps, best first: undoing UTF-8 or a Cyrillic charset
// read as another Cyrillic charset or as windows-1252 / ISO 8859-1 (named by the
// step as "windows-1252" or "ISO-8859-1"); one of two steps decodes UTF-8. A
// byte that the wrong charset leaves undefined may reach the text as its C1
// control, as U+FFFD, as "?" or not at all: the letter is put back where the
// bytes around it show that one is missing, the likeliest where several fit.
// The first chain is "no change" unless some chain reads clearly better, by more
// the more characters it changes.
std::vector<RepairChain> repair(std::u32string_view text, std::size_t max_chains = 8);

}  // namespace velmora::codec
