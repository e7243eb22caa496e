#include "velmora/codec/detect.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "velmora/codec/internal.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// The model

namespace {

#include "velmora/codec/detect_model.inc"

constexpr int classes = model_classes;
constexpr int languages = model_language_count;
constexpr int space = model_space;  // white space, ASCII punctuation, digits: a word boundary
constexpr int latin = model_latin;
constexpr int odd = model_odd;      // anything running text does not use
constexpr int punct = model_punct;  // dashes, quotes and the like
constexpr int sign = model_sign;    // § ± × ° • and the like, which stand beside numbers
constexpr uint8_t no_latin = 0xFF;
// A word such as «пРИВЕТ» or «ПРивет»: what a wrong charset makes of case.
constexpr int32_t mixed_case_cost = 40;  // tenths of a nat, like the model
// A capitalised word inside a sentence is rarer than a small one, which breaks ties
// between readings that differ in case only (mac-cyrillic's «я» is windows-1251's «Я»).
constexpr int32_t title_case_cost = 20;
// A word of Latin and Cyrillic letters at once («Weiя», «cafй»): what a wrong
// charset makes of the one letter of a Latin word that it changes.
constexpr int32_t mixed_script_cost = 80;
// A dash, quote or the like between two letters («пр№fen», «ОБ‘Т»): what a wrong
// charset makes of a letter. The apostrophe («м’ясо», «l’homme») belongs there.
constexpr int32_t glued_cost = 40;

// Eight bytes, not seven: a class copied whole moves as one word, where a
// seven-byte copy is stored in parts and read back across them, which stalls
// the search for a hole's letters on every option it classifies.
struct alignas(8) CharClass {
  uint8_t k = odd;
  uint8_t latin = no_latin;  // the letter's symbol in the Latin model
  bool letter = false;
  bool upper = false;
  bool stop = false;  // ends a sentence: the next word may be capitalised
  bool cyrillic = false;
  bool apostrophe = false;
  uint8_t unused = 0;
};

// The Latin model's symbol of a folded letter; the last symbol stands for every
// Latin letter that the five languages do not write.
uint8_t latin_symbol(char32_t lower) {
  for (int i = 0; model_latin_letters[i]; ++i)
    if (model_latin_letters[i] == lower) return static_cast<uint8_t>(i);
  return model_latin_symbols - 1;
}

// Classes of U+0000..U+04FF and of the general punctuation block U+2000..U+21FF;
// everything else is odd.
constexpr char32_t punctuation_block = 0x2000;
using ClassTable = std::array<CharClass, 0x500 + 0x200>;

ClassTable make_classes() {
  ClassTable t;
  t.fill(CharClass{});
  auto at = [&t](char32_t c) -> CharClass& {
    return t[c < 0x500 ? c : 0x500 + (c - punctuation_block)];
  };
  for (char32_t c = 0; c < 0x80; ++c) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper)
      t[c] = {latin, latin_symbol(lower ? c : c + 0x20), true, upper};
    else if ((c >= 0x20 && c < 0x7F) || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
      t[c] = {space, no_latin, false, false, c == '.' || c == '!' || c == '?'};
  }
  // Latin-1 letters and Latin Extended-A and -B.
  for (char32_t c = 0xC0; c < 0x250; ++c) {
    if (c == 0xD7 || c == 0xF7) continue;
    bool upper = c < 0xDF || (c >= 0x100 && c < 0x180 && c % 2 == 0 && c != 0x138);
    char32_t lower = c < 0xDF ? c + 0x20 : c >= 0x100 && c < 0x180 && upper ? c + 1 : c;
    if (c == 0x178) lower = 0xFF, upper = true;
    t[c] = {latin, latin_symbol(lower), true, upper};
  }
  t[0xA0] = {punct};
  for (int i = 0; model_typography[i]; ++i) at(model_typography[i]) = {punct};
  for (int i = 0; model_signs[i]; ++i) at(model_signs[i]) = {sign};
  at(0x2009) = at(0x202F) = {space};
  at(0x2019) = at(0x02BC) = {punct, no_latin, false, false, false, false, true};
  for (int i = 0; model_letters[i]; ++i) {
    char32_t lower = model_letters[i];
    char32_t upper = lower >= 0x430 && lower <= 0x44F   ? lower - 0x20
                     : lower >= 0x450 && lower <= 0x45F ? lower - 0x50
                                                        : lower - 1;  // ґ: U+0491 → U+0490
    t[lower] = {static_cast<uint8_t>(i), no_latin, true, false, false, true};
    t[upper] = {static_cast<uint8_t>(i), no_latin, true, true, false, true};
  }
  return t;
}

const ClassTable char_classes = make_classes();

// A small letter's model number, as classify gives it.
constexpr uint8_t model_letter(char32_t c) {
  for (uint8_t i = 0; model_letters[i]; ++i)
    if (model_letters[i] == c) return i;
  return 0xFF;
}

inline CharClass classify(char32_t c) {
  if (c < 0x500) return char_classes[c];
  if (c - punctuation_block < 0x200) return char_classes[0x500 + (c - punctuation_block)];
  return {};
}

// Sums the model's costs over a text for every language at once. A text that
// may be cut where it ends (`open_end`) pays nothing for a last letter that no
// word's end follows: «ОБРАБОТ» of «ОБРАБОТКА» reads as well as the word.
class Scorer {
 public:
  explicit Scorer(bool open_end = false) : open_end_(open_end) {}
  void feed(CharClass c) {
    sentence_start_ |= c.stop;
    if (c.k == space && prev_ == space) return;
    if (c.latin != no_latin && prev_latin_ != no_latin) {
      // Inside a Latin word the Latin model speaks, alike for every language.
      shared_ += model_latin_cost[prev_latin_ * model_latin_symbols + c.latin];
    } else {
      const int idx = prev_ * classes + c.k;
      for (int l = 0; l < languages; ++l) cost_[l] += model_cost[l][idx];
    }
    ++chars_;
    glued_ += glue_ && c.letter;
    glue_ = c.k == punct && !c.apostrophe && prev_letter_;
    prev_letter_ = c.letter;
    if (c.letter) {
      ++word_;
      uppers_ += c.upper;
      cyrillic_ += c.cyrillic;
      if (word_ == 1) first_upper_ = c.upper;
    } else {
      end_word();
    }
    prev_ = c.k;
    prev_latin_ = c.latin;
  }
  // Tenths of a nat; `language` gets the index of the best language.
  int32_t finish(int& language) {
    if (open_end_ && prev_letter_)
      end_word();
    else
      feed({space});
    language = static_cast<int>(std::min_element(cost_, cost_ + languages) - cost_);
    return cost_[language] + shared_ + mixed_ * mixed_case_cost + titles_ * title_case_cost +
           scripts_ * mixed_script_cost + glued_ * glued_cost;
  }
  std::size_t chars() const { return chars_; }
  // What the text costs at least, however it goes on.
  int32_t least() const { return *std::min_element(cost_, cost_ + languages) + shared_; }

 private:
  void end_word() {
    if (word_ >= 2 && uppers_ && uppers_ != word_) {
      if (uppers_ == 1 && first_upper_)
        titles_ += !sentence_start_;
      else
        ++mixed_;
    }
    scripts_ += cyrillic_ && cyrillic_ != word_;
    if (word_) sentence_start_ = false;
    word_ = uppers_ = cyrillic_ = 0;
  }
  int32_t cost_[languages] = {};
  int32_t shared_ = 0;
  int prev_ = space;
  uint8_t prev_latin_ = no_latin;
  int word_ = 0, uppers_ = 0, cyrillic_ = 0, mixed_ = 0, titles_ = 0, scripts_ = 0, glued_ = 0;
  bool prev_letter_ = false, glue_ = false;
  bool first_upper_ = false, sentence_start_ = true;
  bool open_end_ = false;
  std::size_t chars_ = 0;
};

std::string language_name(int index, std::size_t chars) {
  return chars > 1 ? model_languages[index] : "";
}

int32_t cost_of(std::u32string_view text, int* language = nullptr, bool open_end = false) {
  Scorer s(open_end);
  for (char32_t c : text) s.feed(classify(c));
  int l = 0;
  int32_t cost = s.finish(l);
  if (language) *language = l;
  return cost;
}

// What the text's letter triples add to cost_of, which weighs pairs only: a short
// text misread between two Cyrillic charsets keeps plausible pairs far more often
// than plausible triples. Counted at half: the triples are of all languages
// together, and they mislead on a rarer language's letters.
int32_t trigram_cost(std::u32string_view text, bool open_end = false) {
  int32_t cost = 0;
  int prev2 = space, prev = space;
  auto feed = [&](int k) {
    if (k == space && prev == space) return;
    cost += model_trigram_delta[(prev2 * classes + prev) * classes + k];
    prev2 = prev;
    prev = k;
  };
  for (char32_t c : text) feed(classify(c).k);
  if (!open_end || text.empty() || !classify(text.back()).letter) feed(space);
  return cost / 2;
}

// cost_of, or INT32_MAX as soon as the text is sure to cost more than `bound`.
int32_t cost_within(std::u32string_view text, int32_t bound, bool open_end = false) {
  Scorer s(open_end);
  for (std::size_t i = 0; i < text.size(); ++i) {
    s.feed(classify(text[i]));
    if (i % 32 == 31 && s.least() > bound) return INT32_MAX;
  }
  int l = 0;
  return s.finish(l);
}

}  // namespace

TextScore score_text(std::u32string_view text) {
  Scorer s;
  for (char32_t c : text) s.feed(classify(c));
  int language = 0;
  int32_t cost = s.finish(language);
  bool letters = std::any_of(text.begin(), text.end(), [](char32_t c) {
    CharClass k = classify(c);
    return k.letter && k.cyrillic;
  });
  return {cost / 10.0, s.chars(), letters ? model_languages[language] : ""};
}

// ---------------------------------------------------------------------------
// The charsets

const std::vector<std::string>& cyrillic_charsets() {
  static const std::vector<std::string> names = {"windows-1251", "koi8-r",     "koi8-u",
                                                 "cp866",        "ISO 8859-5", "mac-cyrillic"};
  return names;
}

namespace {

// The Cyrillic charsets by their index in cyrillic_charsets(), then windows-1252,
// which repair undoes as a misreading (it stands for ISO 8859-1 too).
constexpr int latin1 = 6;
constexpr int windows_1251 = 0;

const SingleByteTable* table_of(std::size_t i) {
  static const auto tables = [] {
    std::vector<const SingleByteTable*> t;
    for (const auto& name : cyrillic_charsets())
      t.push_back(detail::single_byte_table(detail::resolve(name).iconv_name, name));
    t.push_back(
        detail::single_byte_table(detail::resolve("windows-1252").iconv_name, "windows-1252"));
    return t;
  }();
  return tables[i];
}

// ---------------------------------------------------------------------------
// Detection

// What a detection scores: the bytes with each long ASCII run cut to its two
// ends (ASCII reads the same in every candidate, only its edges tell anything),
// at most this many bytes, taken from at most the first scan_limit bytes.
constexpr std::size_t sample_limit = 64 * 1024;
constexpr std::size_t scan_limit = 4 << 20;
// Plainly no UTF-8: the rest would not change what detection makes of it.
bool plainly_not_utf8(std::size_t valid, std::size_t invalid) {
  return invalid >= 64 && invalid > 4 * valid;
}

struct Scored {
  std::string name;
  int32_t cost;
  int language;
  std::size_t chars;
};

// A rarer charset must read a little better to win over a common one that reads
// nearly alike (mac-cyrillic and windows-1251 share the small letters).
constexpr int32_t rarity_cost[] = {0, 0, 0, 0, 0, 15};  // tenths of a nat

// The class of every byte as each charset reads it, made once: detection runs
// on short texts often (typing, many small files), where making them per call
// cost more than the scoring.
using ByteClasses = std::array<CharClass, 256>;
const ByteClasses& byte_classes(std::size_t i) {
  static const auto all = [] {
    std::array<ByteClasses, latin1> t;
    for (std::size_t c = 0; c < t.size(); ++c) {
      const SingleByteTable* table = table_of(c);
      for (int b = 0; b < 256; ++b)
        t[c][b] = table->dec_cp[b] < 0 ? CharClass{} : classify(table->dec_cp[b]);
    }
    return t;
  }();
  return all[i];
}

Scored score_single_byte(std::size_t i, std::string_view sample) {
  const ByteClasses& byte_class = byte_classes(i);
  Scorer s;
  for (unsigned char b : sample) s.feed(byte_class[b]);
  int language = 0;
  int32_t cost = s.finish(language) + rarity_cost[i];
  return {cyrillic_charsets()[i], cost, language, s.chars()};
}

Scored score_utf8(std::string_view sample) {
  Scorer s;
  auto* p = reinterpret_cast<const unsigned char*>(sample.data());
  const auto* end = p + sample.size();
  while (p < end) {
    utf8::Step st = utf8::step(p, end, true);
    s.feed(st.code_point >= 0 ? classify(st.code_point) : CharClass{});
    p += st.length;
  }
  int language = 0;
  int32_t cost = s.finish(language);
  return {"UTF-8", cost, language, s.chars()};
}

// Whether two charsets decode every byte of the sample alike.
bool same_reading(std::size_t a, std::size_t b, const bool (&present)[256]) {
  const SingleByteTable *ta = table_of(a), *tb = table_of(b);
  for (int x = 0x80; x < 256; ++x)
    if (present[x] && ta->dec_cp[x] != tb->dec_cp[x]) return false;
  return true;
}

// The least a real text costs per character and the most it may cost (tenths of a
// nat): above this the best reading is still gibberish.
constexpr double plausible_cost_per_char = 40;
constexpr double confident_share = 0.9;

}  // namespace

struct Detector::State {
  std::size_t size = 0;
  char head[3] = {};  // the first bytes, for the byte-order marks
  bool nul = false;
  // The sample, the control bytes among the bytes scanned for it, and the ASCII
  // run that the last piece ended in.
  std::string sample;
  std::size_t controls = 0, scanned = 0;
  std::size_t run = 0;
  unsigned char run_first = 0, run_last = 0;
  bool ascii = true;
  // UTF-8: whole characters so far, ill-formed subparts, and a character that the
  // end of the last piece cut.
  std::size_t valid = 0, invalid = 0;
  unsigned char held[4] = {};
  std::size_t held_size = 0;
  bool done = false;

  bool scanning() const { return sample.size() < sample_limit && scanned < scan_limit; }
  void take(std::string_view piece);
  void scan(const unsigned char* p, std::size_t n);
  void close_run();
  void check_utf8(const unsigned char* p, std::size_t n);
  std::size_t check_held(const unsigned char* p, std::size_t n);
};

void Detector::State::close_run() {
  if (run == 0) return;
  if (run <= 3) {
    // The run's bytes were kept as they came.
  } else {
    sample += static_cast<char>(run_first);
    sample += ' ';
    sample += static_cast<char>(run_last);
  }
  run = 0;
}

void Detector::State::scan(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && scanning()) {
    if (p[i] >= 0x80) {
      close_run();
      sample += static_cast<char>(p[i++]);
      ++scanned;
      continue;
    }
    std::size_t j = i;
    while (j < n && p[j] < 0x80) {
      unsigned char b = p[j];
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F) ++controls;
      // The first three bytes of a run go in as they are; a longer run is cut
      // down to its ends when it closes.
      if (run < 3) sample += static_cast<char>(b);
      if (run == 0) run_first = b;
      if (run == 3) sample.resize(sample.size() - 3);
      run_last = b;
      ++run;
      ++j;
    }
    scanned += j - i;
    i = j;
  }
}

// Finishes a character that the last piece cut, from the bytes of this one;
// answers how many of them it took.
std::size_t Detector::State::check_held(const unsigned char* p, std::size_t n) {
  if (!held_size) return 0;
  unsigned char tmp[8];
  std::memcpy(tmp, held, held_size);
  std::size_t take = std::min<std::size_t>(n, 4 - held_size);
  std::memcpy(tmp + held_size, p, take);
  utf8::Step s = utf8::step(tmp, tmp + held_size + take, false);
  if (s.code_point == utf8::need_more) {
    std::memcpy(held, tmp, held_size + take);
    held_size += take;
    return take;
  }
  ++(s.code_point >= 0 ? valid : invalid);
  std::size_t used = s.length > held_size ? s.length - held_size : 0;
  // An ill-formed subpart shorter than what was held: the rest of the held
  // bytes are looked at again, as the start of this piece would be.
  if (s.length < held_size) {
    unsigned char rest[4];
    std::size_t r = held_size - s.length;
    std::memcpy(rest, held + s.length, r);
    held_size = 0;
    check_utf8(rest, r);
    return 0;
  }
  held_size = 0;
  return used;
}

void Detector::State::check_utf8(const unsigned char* p, std::size_t n) {
  const unsigned char* end = p + n;
  while (p < end) {
    // The codec's vector check runs to the first error or cut character; what it
    // passed is counted by its lead bytes, the stop is looked at alone.
    const std::size_t whole =
        valid_utf8_prefix(std::string_view(reinterpret_cast<const char*>(p), end - p));
    // Bytes C0..FF: in valid UTF-8, the characters longer than one byte.
    if (const std::size_t leads =
            count_at_least(std::string_view(reinterpret_cast<const char*>(p), whole), 0xC0)) {
      valid += leads;
      ascii = false;
    }
    p += whole;
    if (p == end) return;
    ascii = false;
    utf8::Step s = utf8::step(p, end, false);
    if (s.code_point == utf8::need_more) {
      std::memcpy(held, p, static_cast<std::size_t>(end - p));
      held_size = static_cast<std::size_t>(end - p);
      return;
    }
    ++(s.code_point >= 0 ? valid : invalid);
    p += s.length;
    if (plainly_not_utf8(valid, invalid)) return;
  }
}

Detector::Detector() : s_(std::make_unique<State>()) {}
Detector::~Detector() = default;

void Detector::State::take(std::string_view piece) {
  auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  for (std::size_t i = 0; i < n && size + i < 3; ++i) head[size + i] = piece[i];
  size += n;
  if (size >= 3 && std::string_view(head, 3) == "\xEF\xBB\xBF") {
    done = true;
    return;
  }
  // Behind a UTF-16 mark the whole size counts (an odd one is no UTF-16).
  const bool utf16 =
      std::string_view(head, 2) == "\xFF\xFE" || std::string_view(head, 2) == "\xFE\xFF";
  if (std::memchr(piece.data(), 0, n)) nul = true;
  if (nul && !utf16) {
    done = true;
    return;
  }
  if (scanning()) scan(p, n);
  if (!plainly_not_utf8(valid, invalid)) {
    std::size_t used = check_held(p, n);
    if (!plainly_not_utf8(valid, invalid)) check_utf8(p + used, n - used);
  }
}

bool Detector::feed(std::string_view piece) {
  State& s = *s_;
  // Taken in blocks at fixed offsets, and judged at their ends only, so that how
  // the bytes come in pieces changes nothing.
  constexpr std::size_t block = 64 * 1024;
  while (!piece.empty() && !s.done) {
    std::size_t take = std::min(piece.size(), block - s.size % block);
    s.take(piece.substr(0, take));
    piece.remove_prefix(take);
    // Sure once the sample is taken and UTF-8 is plainly out, or the bytes taken
    // are plainly no text.
    if (s.size % block == 0 && !s.scanning() &&
        (s.controls * 10 > s.scanned || plainly_not_utf8(s.valid, s.invalid)))
      s.done = true;
  }
  return !s.done;
}

Detection Detector::finish() {
  State& s = *s_;
  s.close_run();
  Detection d;
  auto answer = [&](std::string name, double confidence) {
    d.name = std::move(name);
    d.confidence = confidence;
    d.confident = true;
    d.ranked = {{d.name, confidence, {}}};
    return d;
  };
  const std::string_view head(s.head, std::min<std::size_t>(s.size, 3));
  if (head.starts_with("\xEF\xBB\xBF")) return answer("UTF-8 (BOM)", 1);
  if ((head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) && s.size % 2 == 0)
    return answer("UTF-16", 1);
  if (s.nul || s.controls * 10 > s.scanned) {
    d.binary = true;
    return d;
  }
  if (s.ascii && s.held_size == 0) return answer("ASCII", 1);
  // An end that cuts a character (the first MiB of a file) still counts as valid,
  // but only behind whole characters: alone it is a single-byte letter.
  if (s.held_size) s.invalid += s.valid == 0;
  if (s.invalid == 0) return answer("UTF-8", 0.99);

  std::vector<Scored> scored;
  bool present[256] = {};
  for (unsigned char b : s.sample) present[b] = true;
  const auto& names = cyrillic_charsets();
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = same_reading(i, j, present);
    if (!seen) scored.push_back(score_single_byte(i, s.sample));
  }
  // A file that mixes UTF-8 with something else, or UTF-8 with a few damaged
  // bytes. Only then: UTF-8 reads fewer characters from the same bytes, so a
  // single-byte text that forms some valid sequences would cost less than it reads.
  if (s.valid >= 4 * s.invalid) scored.push_back(score_utf8(s.sample));
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.cost < b.cost; });
  double total = 0;
  for (const auto& c : scored) total += std::exp((scored[0].cost - c.cost) / 10.0);
  for (const auto& c : scored)
    d.ranked.push_back({c.name, std::exp((scored[0].cost - c.cost) / 10.0) / total,
                        language_name(c.language, c.chars)});
  d.name = d.ranked[0].name;
  d.confidence = d.ranked[0].confidence;
  d.language = d.ranked[0].language;
  const Scored& best = scored[0];
  d.confident = d.confidence >= confident_share &&
                best.cost <= plausible_cost_per_char * static_cast<double>(best.chars);
  return d;
}

Detection detect(std::string_view bytes) {
  Detector d;
  d.feed(bytes);
  return d.finish();
}

// ---------------------------------------------------------------------------
// Repair

namespace {

// A text garbled by a wrong reading is undone by a step: encode with the charset
// it was wrongly read with, decode with the one it was meant for. A byte that the
// wrong charset leaves undefined reaches the text as the C1 control of its code
// (as browsers read it), as U+FFFD, as "?", or not at all; the encoded form keeps
// what is known of it:
constexpr uint16_t unknown = 0x100;  // one of the charset's undefined bytes (U+FFFD)
constexpr uint16_t maybe = 0x200;    // "?": itself, or an undefined byte
constexpr uint16_t lost = 0x300;     // U+FFFD where the charset defines every byte
// Where ISO 8859-1 may have read the text and lost its C1 controls (it holds
// none, nor anything that windows-1252 writes from 0x80 to 0x9F, such as «—»),
// "?" and U+FFFD may stand for any C1 control's byte too.
constexpr uint16_t maybe_c1 = 0x400;
constexpr uint16_t unknown_c1 = 0x500;
constexpr int utf8_charset = -1;

struct Misreading {
  const SingleByteTable* table;
  unsigned char undefined[8];  // bytes the charset leaves undefined (C1 in the text)
  int undefined_count = 0;
  bool all_c1 = false;  // every C1 control is its byte (ISO 8859-1 read so)
  // What a "?" or U+FFFD may stand for in a single-byte text: the undefined bytes,
  // and where ISO 8859-1 read the text, every C1 control's byte after them.
  unsigned char lost[32];
  int lost_count = 0;
};

const Misreading& misreading(int charset) {
  static const auto all = [] {
    std::array<Misreading, latin1 + 1> m{};
    for (int i = 0; i <= latin1; ++i) {
      m[i].table = table_of(static_cast<std::size_t>(i));
      for (unsigned char b : m[i].table->undefined)
        if (m[i].undefined_count < 8) m[i].undefined[m[i].undefined_count++] = b;
      m[i].all_c1 = i == latin1;
      std::copy(m[i].undefined, m[i].undefined + m[i].undefined_count, m[i].lost);
      m[i].lost_count = m[i].undefined_count;
      for (unsigned b = 0x80; m[i].all_c1 && b <= 0x9F; ++b)
        if (!std::count(m[i].undefined, m[i].undefined + m[i].undefined_count, b))
          m[i].lost[m[i].lost_count++] = static_cast<unsigned char>(b);
    }
    return m;
  }();
  return all[static_cast<std::size_t>(charset)];
}

bool c1_of(const Misreading& m, char32_t c) {
  if (c < 0x80 || c > 0x9F) return false;
  if (m.all_c1) return true;
  for (int i = 0; i < m.undefined_count; ++i)
    if (m.undefined[i] == c) return true;
  return false;
}

// The byte that `m`'s charset gives a character of a text read with it, or what
// is known of it; -1 when there is none, so that reading cannot have made the text.
inline int unit_of(const Misreading& m, char32_t c) {
  const uint16_t v = c < 0x10000 ? m.table->enc[c] : 0;
  if (v && c != '?') return v & 0xFF;
  if (c == '?') return m.undefined_count ? maybe : '?';
  if (c1_of(m, c)) return static_cast<int>(c);
  if (c == 0xFFFD) return m.undefined_count ? unknown : lost;
  return -1;
}

// The units of a whole text, or false.
bool encode(const Misreading& m, std::u32string_view text, std::vector<uint16_t>& out) {
  out.resize(text.size());
  // A character that only windows-1252 writes with a C1 byte, or a C1 control
  // that came through as itself (so "?" is a question's mark).
  bool c1_kept = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int u = unit_of(m, text[i]);
    if (u < 0) return false;
    out[i] = static_cast<uint16_t>(u);
    c1_kept |= u >= 0x80 && u <= 0x9F;
  }
  if (m.all_c1 && !c1_kept)
    for (uint16_t& u : out) u = u == maybe ? maybe_c1 : u == unknown ? unknown_c1 : u;
  return true;
}

bool control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || (c >= 0x7F && c <= 0x9F);
}

// Where a decoded text still holds a choice: the characters that the byte
// could have been, the first of them in the text until it is chosen.
constexpr int max_options = 32;
// A hole of more options than this (a lost byte of UTF-8 or windows-1251 read as
// ISO 8859-1) leaves the letters around it telling too little of its word and
// the text's language; the words the text can be read as tell more.
constexpr int wide_hole = 8;
struct Hole {
  std::size_t at;
  char32_t options[max_options];
  int count = 0;
  bool maybe_question = false;  // "?" is one of the options, kept unless letters surround it
  bool signs = false;           // some options are dashes or quotes (settle_signs)
};

bool cyrillic_letter(char32_t c) {
  const CharClass k = classify(c);
  return k.letter && k.cyrillic;
}

// The signs of windows-1251's C1 bytes that a text in it commonly holds; the
// others (‚ † ‡ € ‰ ‹ › ™) are too rare to be worth a guess.
bool lost_sign(char32_t c) {
  switch (c) {
    case U'—': case U'–': case U'„': case U'“': case U'”': case U'…': case U'’': case U'‘':
    case U'•':
      return true;
    default:
      return false;
  }
}

// The signs of three bytes from E2 that a Cyrillic text commonly holds, the
// commoner first.
constexpr char32_t three_byte_signs[] = {U'—', U'–', U'„', U'“', U'”', U'’', U'‘', U'…', U'•',
                                         U'№', U'€', U'‚', U'″', U'′', U'‹', U'›', U'™', U'₽',
                                         U'₴', U'‰', U'†'};

struct Decoded {
  std::size_t bad = 0;       // bytes the charset leaves undefined, ill-formed sequences
  std::size_t inserted = 0;  // dropped bytes put back
  std::size_t multibyte = 0;
};

// Characters that a dropped byte may be put back for: Cyrillic letters and
// general punctuation, where a missing continuation byte is plain.
bool restorable(char32_t c) {
  return (c >= 0x400 && c <= 0x52F) || (c >= 0x2010 && c <= 0x203A);
}

// Decodes with `charset` (utf8_charset for UTF-8) the units that `wrong` made of
// a text, leaving holes where a byte is not known. Gives up (false) once more
// bytes than `max_bad` are undefined or ill-formed: most steps tried to UTF-8
// are over after a few characters. The holes go to `holes` unless it is null:
// the search ranks texts with their holes open and never looks at them.
bool decode(int charset, const std::vector<uint16_t>& units, const Misreading& wrong,
            std::size_t max_bad, std::u32string& out, std::vector<Hole>* holes, Decoded& info) {
  if (holes) holes->clear();
  info = {};
  const std::size_t n = units.size();
  // At most one character per byte, and one more for a byte put back.
  out.resize(n + n / 2 + 1);
  char32_t* const start = out.data();
  char32_t* o = start;
  auto done = [&] {
    out.resize(static_cast<std::size_t>(o - start));
    return true;
  };
  if (charset != utf8_charset) {
    const int32_t* dec = misreading(charset).table->dec_cp;
    // Only windows-1251 writes what a guess may bring back from 0x80 to 0x9F:
    // dashes, quotes and the letters of Serbian and Macedonian; the others hold
    // box drawing there, C1 controls, or every capital.
    const int c1_bytes = charset == windows_1251 ? wrong.lost_count : wrong.undefined_count;
    Hole by_kind[4];
    bool made[4] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const int u = units[i];
      if (u < 0x100) {
        int32_t cp = dec[u];
        if (cp < 0 && ++info.bad > max_bad) return false;
        *o++ = cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
      } else if (u == lost) {
        *o++ = U'\uFFFD';
      } else {
        // Every hole of a kind has the same options: made once per kind.
        const bool maybe_question = u == maybe || u == maybe_c1, c1 = u >= maybe_c1;
        const int kind = c1 * 2 + maybe_question;
        Hole& h = by_kind[kind];
        if (!made[kind]) {
          made[kind] = true;
          h.maybe_question = maybe_question;
          if (h.maybe_question) h.options[h.count++] = '?';
          const int bytes = c1 ? c1_bytes : wrong.undefined_count;
          for (int k = 0; k < bytes && h.count < max_options; ++k) {
            const int32_t cp = dec[wrong.lost[k]];
            if (cp < 0) continue;
            const auto c = static_cast<char32_t>(cp);
            const bool sign = !classify(c).letter;
            if (k >= wrong.undefined_count && !(sign ? lost_sign(c) : cyrillic_letter(c))) continue;
            h.options[h.count++] = c;
            h.signs |= sign && lost_sign(c);
          }
        }
        if (h.count == 0) {
          if (++info.bad > max_bad) return false;
          *o++ = U'\uFFFD';
          continue;
        }
        h.at = static_cast<std::size_t>(o - start);
        *o++ = h.options[0];
        if (h.count > 1 && holes) holes->push_back(h);
      }
    }
    return done();
  }
  // Where ISO 8859-1 read the text and its C1 controls were lost (it keeps none),
  // a lost continuation byte may be any from 80 to 9F: half the small letters
  // («р» to «я») and half the capitals («А» to «П»), each a hole of sixteen
  // letters and more, which the words of the text decide. Otherwise only
  // windows-1252's undefined bytes are.
  const bool c1_lost =
      wrong.all_c1 && std::none_of(units.begin(), units.end(),
                                   [](uint16_t u) { return u >= 0x80 && u <= 0x9F; });
  // A character of `h`'s options, its first until one is chosen; U+FFFD where
  // none fits, and false once too many bytes are.
  auto put_hole = [&](const Hole& h, bool put_back) {
    if (h.count == 0) {
      if (++info.bad > max_bad) return false;
      *o++ = U'\uFFFD';
      return true;
    }
    info.inserted += put_back;
    ++info.multibyte;
    *o++ = h.options[0];
    if (h.count > 1 && holes) holes->push_back(h);
    return true;
  };
  auto narrow = [](int u) { return u == maybe_c1 ? maybe : u == unknown_c1 ? unknown : u; };
  auto unit = [&](std::size_t j) { return j < n ? narrow(units[j]) : -2; };
  // A text whose lost bytes were dropped keeps no "?" for one: where a lead
  // byte of two stands before no continuation byte (nor "?" or U+FFFD, which
  // the decoder's maybe and unknown are), the bytes were dropped, and
  // a "?" after one is a question's mark («ПОМИЛКА?» comes as «…Ð?», its «А»
  // losing 90), not a lost byte's.
  // (Where ISO 8859-1 lost every C1 control, half the letters are put back
  // so, and a "?" read as one of them keeps the text within what may be.)
  bool dropped_seen = false;
  if (wrong.undefined_count > 0 && !c1_lost)
    for (std::size_t k = 0; k + 1 < n && !dropped_seen; ++k) {
      const int lead = narrow(units[k]), next = narrow(units[k + 1]);
      dropped_seen = lead >= 0xC2 && lead <= 0xDF && (next < 0x80 || (next > 0xBF && next < 0x100));
    }
  std::size_t i = 0;
  while (i < n) {
    const int u = narrow(units[i]);
    if (u < 0x80 || u == maybe) {
      *o++ = static_cast<char32_t>(u == maybe ? '?' : u);
      ++i;
      continue;
    }
    if (u == lost) {
      *o++ = U'\uFFFD';
      ++i;
      continue;
    }
    const unsigned b0 = static_cast<unsigned>(u);
    std::size_t len = 0;
    uint32_t cp = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && b0 < 0x100) {
      len = 3, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {  // a lone continuation byte, an unknown one among them, or no lead
      if (++info.bad > max_bad) return false;
      *o++ = U'\uFFFD';
      ++i;
      continue;
    }
    // A sign of three bytes from E2 (dashes, quotes, «№», «…») with one or both
    // of its continuation bytes lost among the C1 controls: one of the signs
    // that fit, for settle_signs to choose by where it stands. A byte dropped
    // beside one that came may have been either.
    if (c1_lost && b0 == 0xE2) {
      int slot[2];
      std::size_t j = i + 1;
      int unknowns = 0;
      bool put_back = false;
      for (int& sl : slot) {
        const int next = unit(j);
        sl = next >= 0x80 && next <= 0xBF ? next : -1;
        if (sl < 0) ++unknowns, put_back |= next != unknown && next != maybe;
        if (sl >= 0 || !put_back) ++j;
      }
      if (unknowns) {
        const bool shifted = put_back && slot[0] >= 0 && slot[1] < 0;
        auto fits = [](int sl, unsigned b) { return sl < 0 ? b <= 0x9F : unsigned(sl) == b; };
        Hole h;
        h.at = static_cast<std::size_t>(o - start);
        for (char32_t c : three_byte_signs) {
          const unsigned c1 = 0x80 | ((c >> 6) & 0x3F), c2 = 0x80 | (c & 0x3F);
          if ((fits(slot[0], c1) && fits(slot[1], c2)) ||
              (shifted && c1 <= 0x9F && unsigned(slot[0]) == c2))
            h.options[h.count++] = c;
        }
        h.signs = true;
        if (!put_hole(h, put_back)) return false;
        i = j;
        continue;
      }
    }
    // The continuation bytes: present, unknown ("?", U+FFFD, a C1 control the
    // text lost), or dropped. At most one of them may leave a choice.
    std::size_t j = i + 1;
    int choice_at = -1;
    unsigned choice_bytes[32];
    int choices = 0;
    bool ok = true, put_back = false;
    uint32_t value = cp;
    for (std::size_t k = 1; k < len && ok; ++k) {
      const unsigned klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
      const int next = unit(j);
      if (next >= static_cast<int>(klo) && next <= static_cast<int>(khi)) {
        value = (value << 6) | (static_cast<unsigned>(next) & 0x3F);
        ++j;
        continue;
      }
      const bool hole_here = next == unknown || (next == maybe && !dropped_seen);
      const bool dropped = !hole_here && wrong.undefined_count > 0;
      if ((!hole_here && !dropped) || choice_at >= 0) {
        ok = false;
        break;
      }
      choices = 0;
      if (c1_lost) {
        // The letters of the Russian alphabet first: «А»..«П» after D0, «р»..«я»
        // after D1; the first option is what the search ranks the text with.
        const unsigned first = b0 == 0xD0 ? 0x90 : 0x80;
        for (unsigned x = 0; x < 32; ++x) {
          const unsigned b = 0x80 + ((first - 0x80 + x) & 0x1F);
          if (b >= klo && b <= khi) choice_bytes[choices++] = b;
        }
      } else {
        for (int x = 0; x < wrong.undefined_count; ++x)
          if (wrong.undefined[x] >= klo && wrong.undefined[x] <= khi)
            choice_bytes[choices++] = wrong.undefined[x];
      }
      if (choices == 0) {
        ok = false;
        break;
      }
      choice_at = static_cast<int>(len - 1 - k);  // bits of the value below it
      value = value << 6;
      if (hole_here)
        ++j;
      else
        put_back = true;
    }
    if (!ok) {
      if (++info.bad > max_bad) return false;
      *o++ = U'\uFFFD';
      i = std::max(i + 1, j);
      continue;
    }
    if (choice_at < 0) {
      *o++ = static_cast<char32_t>(value);
      ++info.multibyte;
      i = j;
      continue;
    }
    Hole h;
    h.at = static_cast<std::size_t>(o - start);
    for (int x = 0; x < choices; ++x) {
      char32_t c = value | ((choice_bytes[x] & 0x3F) << (6 * choice_at));
      if (!put_back || restorable(c)) h.options[h.count++] = c;
    }
    if (!put_hole(h, put_back)) return false;
    i = j;
  }
  return done();
}

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Whether a word that begins at `at` begins a sentence too: the text or a line
// begins there, or a sentence ends before it, past blanks and opening marks
// («Крај. — „Њега…»). There a capital is as likely as a small letter.
bool starts_sentence(std::u32string_view text, std::size_t at) {
  for (; at > 0; --at) {
    const char32_t c = text[at - 1];
    if (c == '\n') return true;
    if (!blank(c) && std::u32string_view(U"„«\"(—–").find(c) == std::u32string_view::npos)
      return classify(c).stop || c == U'…';
  }
  return true;
}

// What may stand before the first letter of a word.
bool opens_word(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == '(' || c == '[' ||
         c == '"' || c == '\'' || c == U'«' || c == U'„' || c == U'“' || c == '-' || c == U'–' ||
         c == U'—';
}

// Whether a "?" at `at` stands where a letter fits and a question mark does not:
// before a letter, after another or at the start of a word. At the end of a word
// it is a question's mark unless the letter reads clearly better (ends_word).
bool letter_fits(std::u32string_view text, std::size_t at) {
  if (at + 1 >= text.size() || !classify(text[at + 1]).letter) return false;
  return at == 0 || classify(text[at - 1]).letter || opens_word(text[at - 1]);
}

// A "?" beside a Latin letter stays: the letters a lost byte stands for are
// Cyrillic, and a word of both scripts is no word, while a "?" between them is
// a link's query («ldap://host/dn?атрибуты»).
bool beside_latin(std::u32string_view text, std::size_t at) {
  auto latin_letter = [](char32_t c) {
    const CharClass k = classify(c);
    return k.letter && !k.cyrillic;
  };
  return (at > 0 && latin_letter(text[at - 1])) ||
         (at + 1 < text.size() && latin_letter(text[at + 1]));
}

// A "?" right after a letter and before no letter ends a word: a question's mark,
// or its last letter lost («ВАШ», «ПОМОШ» read from cp866 as windows-1251). The
// letter must read clearly better there to be put back: a question mark lost to
// a letter («ФАЙЛОВЕШ») is as wrong as a letter left as "?", and letter pairs
// tell the two apart poorly at a word's end.
bool ends_word(std::u32string_view text, std::size_t at) {
  return at > 0 && classify(text[at - 1]).letter &&
         (at + 1 >= text.size() || !classify(text[at + 1]).letter);
}
constexpr int64_t word_end_letter_cost = 160;

// Where the keys of each language with the same top bits begin, so that a
// lookup searches a dozen keys or so rather than all of a language's.
constexpr int key_index_bits = 14;
struct KeyTable {
  const uint32_t* keys;
  std::array<std::array<uint32_t, (1u << key_index_bits) + 1>, languages> index;

  KeyTable(const uint32_t* all, const int* start) : keys(all) {
    for (int l = 0; l < languages; ++l) {
      uint32_t k = static_cast<uint32_t>(start[l]);
      for (uint32_t b = 0; b <= (1u << key_index_bits); ++b) {
        while (k < static_cast<uint32_t>(start[l + 1]) && (keys[k] >> (32 - key_index_bits)) < b)
          ++k;
        index[static_cast<std::size_t>(l)][b] = k;
      }
    }
  }
  // Where `key` stands among a language's keys compared under `mask`, or -1.
  std::ptrdiff_t find(int language, uint32_t key, uint32_t mask) const {
    key &= mask;
    const uint32_t top = key >> (32 - key_index_bits);
    const auto& bucket = index[static_cast<std::size_t>(language)];
    const uint32_t* const first = keys + bucket[top];
    const uint32_t* const last = keys + bucket[top + 1];
    const uint32_t* it = std::lower_bound(
        first, last, key, [mask](uint32_t a, uint32_t b) { return (a & mask) < b; });
    return it != last && (*it & mask) == key ? it - keys : -1;
  }
};

const KeyTable& word_table() {
  static const auto table = std::make_unique<KeyTable>(model_words, model_words_start);
  return *table;
}

const KeyTable& gram_table() {
  static const auto table = std::make_unique<KeyTable>(model_grams, model_grams_start);
  return *table;
}

// Whether a language may hold a key, by one bit for each slice of its keys:
// where the bit is clear it does not, where set it mostly does. Most keys that
// repair asks of the tables are of no word or 4-gram at all (the readings of a
// word's holes), and a bit answers them where a lookup in the tables costs a
// few cache misses; the search for words among many readings asks it of far
// more 4-grams than a lookup would bear.
class KeyFilter {
 public:
  KeyFilter(const uint32_t* keys, const int* start, int bits) : bits_(bits) {
    for (auto& set : sets_) set.assign(std::size_t{1} << (bits - 6), 0);
    add(keys, start);
  }
  void add(const uint32_t* keys, const int* start) {
    for (int l = 0; l < languages; ++l) {
      auto& set = sets_[static_cast<std::size_t>(l)];
      for (int k = start[l]; k < start[l + 1]; ++k) {
        const uint32_t slice = keys[k] >> (32 - bits_);
        set[slice >> 6] |= uint64_t{1} << (slice & 63);
      }
    }
  }
  bool may_hold(int language, uint32_t key) const {
    const uint32_t slice = key >> (32 - bits_);
    return sets_[static_cast<std::size_t>(language)][slice >> 6] >> (slice & 63) & 1;
  }

 private:
  int bits_;
  std::array<std::vector<uint64_t>, languages> sets_;
};

// 128 KiB a language: one unseen 4-gram in twenty passes.
const KeyFilter& gram_filter() {
  static const KeyFilter filter(model_grams, model_grams_start, 20);
  return filter;
}

// The 4-grams of the sources' words and of the vocabulary's forms together, for
// the search for words among a word's readings, which must pass every 4-gram of
// a form of the vocabulary alone too. 256 KiB a language.
const KeyFilter& word_gram_filter() {
  static const KeyFilter filter = [] {
    KeyFilter f(model_grams, model_grams_start, 21);
    f.add(model_vocabulary_grams, model_vocabulary_grams_start);
    return f;
  }();
  return filter;
}

// 512 KiB a language: with their vocabularies the languages hold 69,464 to
// 281,786 words, four times as many keys as 4-grams; a key of no word passes
// once in fifteen to sixty.
const KeyFilter& word_filter() {
  static const KeyFilter filter(model_words, model_words_start, 22);
  return filter;
}

constexpr uint32_t fnv_basis = 2166136261u, fnv_prime = 16777619u;

// The latest answers of the word and 4-gram lookups, for each thread. Choosing
// letters asks the same keys again and again (the readings of a word share all
// but a letter or two of their 4-grams, a repair's chains share most of their
// words, and so do the texts of a session), while a lookup in the tables is a
// few cache misses: on the fuzz corpus some 85% are answered here.
class Recent {
 public:
  // What `look_up` answers for `key` in `language`, asked of it only when no
  // answer is kept; answers are 0..0xFFFF.
  template <typename LookUp>
  int get(uint32_t key, int language, LookUp look_up) {
    const uint32_t lang = static_cast<uint32_t>(language);
    uint64_t& entry = entries_[((key * 2654435761u) ^ (lang * 0x9E3779B9u)) >> (32 - bits)];
    // The language is stored as one more, so that no empty entry matches.
    const uint64_t tag = (uint64_t{key} << 32) | (uint64_t{lang + 1} << 16);
    if ((entry & ~uint64_t{0xFFFF}) == tag) return static_cast<int>(entry & 0xFFFF);
    const int answer = look_up();
    entry = tag | static_cast<uint16_t>(answer);
    return answer;
  }

 private:
  static constexpr int bits = 12;
  uint64_t entries_[1u << bits] = {};
};
thread_local Recent recent_words, recent_grams;

// The letters (bit k: letter k) that each language's spelling has no place
// for: a word of the tables with one of them is two words' hash alike by
// chance, as «зареєстроваёого» in Belarusian, whose readings are many.
const std::array<uint64_t, languages>& foreign_letters() {
  static const std::array<uint64_t, languages> masks = [] {
    constexpr const char32_t* foreign[languages] = {
        U"єіїґўјљњћђџѓќѕ", U"ёъыэўјљњћђџѓќѕ", U"ищъїєјљњћђџѓќѕ",
        U"ёыэєіїґўјљњћђџѓќѕ", U"ёйщъыьэюяєіїґўѓќѕ", U"ёйщъыьэюяєіїґўћђ"};
    std::array<uint64_t, languages> out{};
    for (int l = 0; l < languages; ++l)
      for (const char32_t* c = foreign[l]; *c; ++c)
        out[static_cast<std::size_t>(l)] |= uint64_t{1} << classify(*c).k;
    return out;
  }();
  return masks;
}

// The bit of a word's tier that marks a name, which the language writes
// capitalised inside a sentence too, and the one that marks a piece that text
// holds after an apostrophe more than on its own («ятати» of «пам’ятати»); and
// the bits that stand for them in what word_look_up answers.
constexpr uint8_t model_name_bit = 0x80, model_piece_bit = 0x40;
constexpr int name_answer = 0x100, piece_answer = 0x200;

// What a language's words say of a word of folded letters (model numbers), the
// entry (below), name_answer for a name and piece_answer for a piece.
int word_look_up(const KeyTable& words, int language, const uint8_t* letters, std::size_t n) {
  uint32_t h = fnv_basis;
  uint64_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h ^ (letters[i] + 1u)) * fnv_prime;
    used |= uint64_t{1} << (letters[i] & 63);
  }
  return recent_words.get(h, language, [&] {
    if (used & foreign_letters()[static_cast<std::size_t>(language)]) return 0;
    if (!word_filter().may_hold(language, h)) return 0;
    const std::ptrdiff_t at = words.find(language, h, ~0u);
    if (at < 0) return 0;
    const uint8_t tier = model_word_tiers[at];
    return (1 + (tier & ~(model_name_bit | model_piece_bit))) |
           (tier & model_name_bit ? name_answer : 0) | (tier & model_piece_bit ? piece_answer : 0);
  });
}

// What a language's words say of a word of folded letters (model numbers): 0
// when they do not hold it, 1 when only the language's vocabulary does (forms
// of general text, without counts), else 1 more than its tier.
int word_entry(const KeyTable& words, int language, const uint8_t* letters, std::size_t n) {
  return word_look_up(words, language, letters, n) & (name_answer - 1);
}

// word_entry, but 0 for a piece where no apostrophe stands before it
// (`after_apostrophe` false).
int word_entry_as_word(const KeyTable& words, int language, const uint8_t* letters,
                       std::size_t n, bool after_apostrophe) {
  const int answer = word_look_up(words, language, letters, n);
  if ((answer & piece_answer) && !after_apostrophe) return 0;
  return answer & (name_answer - 1);
}

// Whether a language writes a word capitalised inside a sentence too: a name.
bool word_is_name(int language, const uint8_t* letters, std::size_t n) {
  return word_look_up(word_table(), language, letters, n) & name_answer;
}

// How common a word is in a language's texts: 0 when they do not hold it (a
// form of its vocabulary alone included), else 1 and more.
int word_tier(const KeyTable& words, int language, const uint8_t* letters, std::size_t n) {
  const int entry = word_entry(words, language, letters, n);
  return entry > 1 ? entry - 1 : 0;
}

// The highest tier any language gives a word: 0 when none writes it.
int most_common_tier(const uint8_t* letters, std::size_t n) {
  int most = 0;
  for (int l = 0; l < languages; ++l) most = std::max(most, word_tier(word_table(), l, letters, n));
  return most;
}

// Cost in half nats of the letters from `from` to `to` of a word of `n` letters
// (model numbers; place `n` is the blank after it) after the three before each,
// blanks before the word (from 0 the first letter's cost as a word's first is
// counted too), by the language's letter 4-grams; a 4-gram the language's words
// lack costs `unseen_gram`.
constexpr int unseen_gram = 24;
// The cost of the 4-gram of key `h` (its low bits clear) in a language.
int gram_cost_of(const KeyTable& grams, int language, uint32_t h) {
  return recent_grams.get(h, language, [&] {
    if (!gram_filter().may_hold(language, h)) return unseen_gram;
    const std::ptrdiff_t at = grams.find(language, h, ~0xFu);
    return at < 0 ? unseen_gram : static_cast<int>(model_grams[at] & 0xF);
  });
}

// The key of the 4-gram of a word of `n` letters that ends at place `i`, the
// blanks about the word 0 (the low bits, which hold a 4-gram's cost, clear).
uint32_t word_gram_key(const uint8_t* word, std::ptrdiff_t n, std::ptrdiff_t i) {
  uint32_t h = fnv_basis;
  for (std::ptrdiff_t j = i - 3; j <= i; ++j)
    h = (h ^ (j < 0 || j >= n ? 0u : word[j] + 1u)) * fnv_prime;
  return h & ~0xFu;
}

int gram_cost(const KeyTable& grams, int language, const uint8_t* word, std::ptrdiff_t n,
              std::ptrdiff_t from, std::ptrdiff_t to) {
  int cost = 0;
  for (std::ptrdiff_t i = from; i < to; ++i)
    cost += gram_cost_of(grams, language, word_gram_key(word, n, i));
  return cost;
}

// Whether one of the 4-grams from `from` to `to` of a word, counted as in
// gram_cost, is none that the language's words hold.
bool holds_unseen_gram(const KeyTable& grams, int language, const uint8_t* word,
                       std::ptrdiff_t n, std::ptrdiff_t from, std::ptrdiff_t to) {
  for (std::ptrdiff_t i = from; i < to; ++i)
    if (gram_cost_of(grams, language, word_gram_key(word, n, i)) >= unseen_gram) return true;
  return false;
}

// Where the letters of a word tell what its holes were, the word decides: of the
// readings the language writes, the commonest. The letters around a hole tell
// the pair model too little where a word has many holes («ОВ?А» after all the
// capitals) or its letters are rare together. Three rounds, each only where the
// one before knew no reading: words of the text's language; words of the others
// (a name, a word shared with a neighbour that the short list of the language
// lacks, or a language judged wrong between close ones); the letter 4-grams of
// the text's language about the holes. Each language tries only the letters it
// writes: a word of five holes has 3,125 readings with all options.
class WordChooser {
 public:
  // Per hole, the letter (model number) of each option, for the alphabets of
  // every language; no_letter for one that is no Cyrillic letter. Made once for
  // all the choosers of a text.
  static constexpr uint8_t no_letter = 0xFF;
  using Kinds = std::vector<std::array<uint8_t, max_options>>;
  static Kinds kinds_of(const std::vector<Hole>& holes) {
    Kinds kinds(holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i)
      for (int o = 0; o < holes[i].count; ++o) {
        const CharClass k = classify(holes[i].options[o]);
        kinds[i][static_cast<std::size_t>(o)] = k.letter && k.cyrillic ? k.k : no_letter;
      }
    return kinds;
  }

  // `before`: the language the holes were filled in before this one, whose
  // vocabulary's forms among the letters chosen then stay (or -1).
  WordChooser(std::u32string& text, const std::vector<Hole>& holes, const Kinds& kinds,
              int language, int before = -1)
      : text_(text), holes_(holes), kinds_(kinds), language_(language), before_(before) {}

  // The words of the holes from `begin` to `end`, which hold whole words.
  void run(std::size_t begin, std::size_t end) {
    for (std::size_t first = begin; first < end;) {
      // A sign's hole left open is no part of a word (nor may it hide the holes
      // of the word beside it).
      if (!cyrillic_letter(text_[holes_[first].at])) {
        ++first;
        continue;
      }
      std::size_t from = holes_[first].at, to = from + 1;
      while (from > 0 && cyrillic_letter(text_[from - 1])) --from;
      while (to < text_.size() && cyrillic_letter(text_[to])) ++to;
      std::size_t last = first;
      while (last + 1 < end && holes_[last + 1].at < to) ++last;
      if (to - from <= static_cast<std::size_t>(model_word_longest))
        choose(first, last + 1 - first, from, to);
      first = last + 1;
    }
  }

  // Past this many readings a word no list writes is rated by its 4-grams in a
  // beam. Rating up to 1,024 readings whole, with 64 kept in the beam, chose no
  // better and looked up seven times as many keys, most of them on words of junk.
  static constexpr std::size_t most_readings = 32;
  // The part-readings the search for a word's readings that are words tries: in
  // the text's language, in each other one, and in each to tell whether it
  // writes the word at all (readable). A word of junk with many holes is left
  // to the 4-grams alone. The other languages' searches fail on most words, and
  // a tighter bound there loses next to nothing.
  static constexpr int most_checks = 4096, most_checks_elsewhere = 256,
                       most_checks_to_tell = 1024;
  static constexpr int longest = model_word_longest;
  static constexpr uint8_t ye = model_letter(U'е'), yo = model_letter(U'ё');
  // What the words answer (word_entry) for a word its language's texts hold
  // once: tier 3, as the model's generator counts them.
  static constexpr int held_once_entry = 4;

  // How many words of the text's first 4,096 characters (of two letters and more)
  // the chooser's language writes, in some reading of their holes.
  int readable() {
    int count = 0;
    std::size_t first = 0;
    const std::size_t end = std::min<std::size_t>(text_.size(), 4096);
    for (std::size_t from = 0, to = 0; from < end; from = to) {
      to = from + 1;
      if (!cyrillic_letter(text_[from])) continue;
      while (to < text_.size() && cyrillic_letter(text_[to])) ++to;
      while (first < holes_.size() && holes_[first].at < from) ++first;
      std::size_t last = first;
      while (last < holes_.size() && holes_[last].at < to) ++last;
      if (to - from < 2 || to - from > static_cast<std::size_t>(longest)) continue;
      take(first, last - first, from, to);
      best_ = tier_as_word(language_, chosen_);
      if (best_ == 0 && last > first) {
        first_word_ = true;
        each_word(language_, most_checks_to_tell);
        first_word_ = false;
      }
      count += best_ > 0;
      first = last;
    }
    return count;
  }

 private:
  // The word from `from` to `to` and its `count` holes from `h0`, as the chooser's
  // state.
  void take(std::size_t h0, std::size_t count, std::size_t from, std::size_t to) {
    h0_ = h0, count_ = count, n_ = to - from;
    for (std::size_t i = from; i < to; ++i) letters_[i - from] = classify(text_[i]).k;
    std::fill(padded_, letters_, blank);
    std::fill(letters_ + n_, letters_ + n_ + 4, blank);
    std::copy(letters_, letters_ + n_, chosen_);
    for (std::size_t i = 0; i < count; ++i) place_[i] = holes_[h0 + i].at - from;
    const char32_t before = from > 0 ? text_[from - 1] : U' ';
    after_apostrophe_ = before == '\'' || before == U'\u2019' || before == U'\u02BC';
    found_ = false;
    options_known_ = false;
  }

  void choose(std::size_t h0, std::size_t count, std::size_t from, std::size_t to) {
    take(h0, count, from, to);
    // A long text holds the same word with the same holes again and again, with
    // other letters in them as the pair model chose by the words around. The
    // searches do not read those letters: each round's best reading is kept
    // for the word, and only what the letters chosen make of it is asked again.
    const bool ends_text = to == text_.size();
    make_key(from, to);
    if (rounds_.size() >= most_words_kept) rounds_.clear();
    const auto [at, fresh] = rounds_.try_emplace(key_);
    const Best* best = decide(at->second, fresh, ends_text);
    found_ = best != nullptr;
    if (found_) std::copy(best->option, best->option + count, best_option_);
    // Words are of folded letters: of a letter in both cases among the options
    // (a "?" in windows-1251 read as ISO 8859-1 is «Љ» or «љ»), the one in the
    // case that the letters around chose, and inside a word the case of the
    // letter after it («Пљевља», not «ПЉевља»); so too where no word decided.
    // A word's first letter before small ones is a capital where a sentence
    // begins and in a name («Љубљана је…», «у Џорџију»).
    auto name = [&] {
      // The word as its holes are to read, asked before any hole is written.
      uint8_t word[longest];
      for (std::size_t i = from; i < to; ++i) word[i - from] = classify(text_[i]).k;
      if (found_)
        for (std::size_t i = 0; i < count; ++i) word[place_[i]] = kinds_[h0 + i][best_option_[i]];
      return word_is_name(language_, word, n_);
    };
    for (std::size_t i = 0; i < count; ++i) {
      const Hole& h = holes_[h0 + i];
      char32_t& at = text_[h.at];
      CharClass want = classify(at);
      const CharClass next = h.at + 1 < text_.size() ? classify(text_[h.at + 1]) : CharClass{};
      if (h.at > 0 && next.letter && classify(text_[h.at - 1]).letter)
        want = next;
      else if (next.letter && !next.upper &&
               (starts_sentence(text_, h.at) || (i == 0 && h.at == from && name())))
        want = next, want.upper = true;
      if (found_) at = h.options[best_option_[i]];
      const CharClass k = classify(at);
      if (!want.letter || !k.letter || want.upper == k.upper) continue;
      for (int o = 0; o < h.count; ++o) {
        const CharClass other = classify(h.options[o]);
        if (other.letter && other.k == k.k && other.upper == want.upper) at = h.options[o];
      }
    }
  }

  // The word taken from `from` to `to` with its holes blank, whether it ends the
  // text or follows an apostrophe, and its holes' options, in key_.
  void make_key(std::size_t from, std::size_t to) {
    key_.assign(text_, from, to - from);
    for (std::size_t i = 0; i < count_; ++i) key_[place_[i]] = 0;
    key_ += static_cast<char32_t>(to == text_.size()) + 2 * after_apostrophe_;
    for (std::size_t i = 0; i < count_; ++i) {
      const Hole& h = holes_[h0_ + i];
      key_ += static_cast<char32_t>(h.count);
      key_.append(h.options, static_cast<std::size_t>(h.count));
    }
  }

  // The best reading of each round for a word, and its value (a tier, or less
  // the 4-grams' cost); a round not needed yet is not run.
  struct Best {
    int value = 0;
    bool any = false;
    uint8_t option[longest];
  };
  struct Rounds {
    Best own, others, grams;
    Best folded;
    bool others_known = false, grams_known = false, folded_known = false;
  };

  // Runs a round's `search` from `start`, keeping its first best reading.
  template <typename Search>
  void round(Best& into, int start, Search search) {
    best_ = start, found_ = false;
    search();
    into.value = best_, into.any = found_;
    if (found_) std::copy(best_option_, best_option_ + count_, into.option);
  }

  // Whether a hole of the word taken is one of many letters.
  bool wide() const {
    return std::any_of(holes_.begin() + static_cast<std::ptrdiff_t>(h0_),
                       holes_.begin() + static_cast<std::ptrdiff_t>(h0_ + count_),
                       [](const Hole& h) { return h.count > wide_hole; });
  }

  // The reading of the word taken, or none to keep the letters chosen. The words
  // first: of the readings the text's language writes, the commonest; failing
  // that, of those another language writes; failing that, a form of the text's
  // language's vocabulary. Then the 4-grams of the text's
  // language: all readings of a word of few, the best of a beam of many. Each
  // round's reading replaces the letters chosen only where it rates higher, so
  // where both are words of a tier the letters chosen stay.
  //
  // The word that ends the text may be cut there, and most often is: a text cut
  // from a longer one, a field of so many bytes («ВИЗНАЧЕНН» of «ВИЗНАЧЕННЯ»).
  // As a word's beginning it is read by its 4-grams alone, the blank after it
  // left out; the word the rounds chose («ВИЗНАЧЕНА») stays only where it reads
  // so as well. A lone letter too: a text cut after a word's first letter
  // («…, Н» of «НЕ») is commoner than one that ends on a conjunction.
  const Best* decide(Rounds& r, bool fresh, bool ends_text) {
    // From the first hole's own 4-gram: where it is the word's first letter,
    // how often the language starts a word with it counts («НАКАЧЕН», not
    // «ЏАКАЧЕН», whose later letters read as well after «Џ»).
    const std::ptrdiff_t gram_from = place_[0];
    const std::ptrdiff_t gram_to =
        std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n_) - (ends_text ? 1 : 0),
                                 place_[count_ - 1] + 3) + 1;
    const Best* best = decide_words(r, fresh, gram_from, gram_to);
    if (!ends_text || best == &r.grams) return best;
    grams_round(r, gram_from, gram_to);
    if (!r.grams.any) return best;
    // A beginning whose 4-grams the language's words never hold is no likelier
    // than the word («всжет» for «вяжет», whose «вяж» technical text lacks).
    for (std::size_t i = 0; i < count_; ++i)
      letters_[place_[i]] = kinds_[h0_ + i][r.grams.option[i]];
    for (std::ptrdiff_t p = gram_from; p < gram_to; ++p)
      if (gram_cost_of(grams_, language_, gram_key(p)) >= unseen_gram) return best;
    for (std::size_t i = 0; i < count_; ++i)
      letters_[place_[i]] = best ? kinds_[h0_ + i][best->option[i]] : chosen_[place_[i]];
    return -grams_cost(gram_from, gram_to) < r.grams.value ? &r.grams : best;
  }

  const Best* decide_words(Rounds& r, bool fresh, std::ptrdiff_t gram_from,
                           std::ptrdiff_t gram_to) {
    const auto n = static_cast<std::ptrdiff_t>(n_);
    if (fresh) {
      const bool wide = this->wide();
      if (!wide && options_in(model_alphabet[language_]) > most_readings)
        rounds_in_beam(r, gram_from, gram_to);
      else
        round(r.own, 0, [&] { words_in(language_); });
      // None of the sources' words: the forms of the vocabulary alone, whose
      // 4-grams the search passes only now. Searched first, they would crowd
      // its budget with forms where a word of the sources is to be found.
      if (!r.own.any && wide) {
        filter_ = &word_gram_filter();
        round(r.own, 0, [&] { words_in(language_); });
        filter_ = &gram_filter();
      }
    }
    // A form of the language's vocabulary alone (1) comes after the words of
    // every language's texts: a text judged Russian that is Ukrainian has its
    // words in Ukrainian's texts, and some Russian form among their readings.
    const int own = tier_in(language_, chosen_);
    if (r.own.value > std::max(own, 1)) return &r.own;
    if (own > 1) return nullptr;
    if (!r.others_known) {
      round(r.others, 0, [&] {
        for (int l = 0; l < languages; ++l)
          if (l != language_) words_in(l);
      });
      r.others_known = true;
    }
    int elsewhere = 0;
    for (int l = 0; l < languages; ++l)
      if (l != language_) elsewhere = std::max(elsewhere, tier_as_word(l, chosen_));
    // But a word that another language's texts hold once is no likelier than
    // a form of the text's own language's vocabulary, which then stays or goes
    // in: «ДИВАН», which Russian technical text never writes, not the «ДИВНА»
    // that Ukrainian text holds once.
    const bool own_form = std::max(r.own.value, own) == 1;
    auto rare = [&](int value) { return own_form && value <= held_once_entry; };
    if (r.others.value > elsewhere && !rare(r.others.value)) return &r.others;
    if (elsewhere > 0 && !rare(elsewhere)) return nullptr;
    if (r.own.value > own) return &r.own;
    if (own > 0) return nullptr;
    // Text mostly writes «ё» as «е», and so do the lists and the vocabulary:
    // where no reading is a word, one with «Ё» (lost to windows-1252 as «А» and
    // «Н» are) that the language writes with «е» is the word («СТЁРЛИ», not
    // «СТАРЛИ»). Only then: «РАВНА» is no «РАВЁН» for «равен».
    // Only a word with «ё» among its letters or its holes' options has such a
    // reading.
    bool yo_option = std::find(chosen_, chosen_ + n_, yo) != chosen_ + n_;
    for (std::size_t i = 0; i < count_ && !r.folded_known && !yo_option; ++i)
      for (int o = 0; o < holes_[h0_ + i].count; ++o)
        yo_option |= kinds_[h0_ + i][static_cast<std::size_t>(o)] == yo;
    if (!r.folded_known && yo_option) {
      round(r.folded, 0, [&] {
        enumerate(model_alphabet[language_], [&](const uint8_t* w) {
          uint8_t folded[longest];
          bool any = false;
          for (std::size_t i = 0; i < n_; ++i) {
            folded[i] = w[i] == yo ? ye : w[i];
            any |= w[i] == yo;
          }
          return any ? tier_in(language_, folded) : 0;
        });
      });
    }
    r.folded_known = true;
    if (r.folded.any) return &r.folded;
    // Read again in another language, a word that the first one's vocabulary
    // alone holds as its holes were filled stays so, rather than go to the
    // 4-grams of a language that knows it not at all («Посвящения» of a short
    // text that the words shared with Bulgarian then judge Bulgarian).
    // Not among wide holes, where many a reading is some vocabulary's form.
    if (before_ >= 0 && !wide() && entry_as_word(before_, chosen_) == 1) return nullptr;
    grams_round(r, gram_from, gram_to);
    // The letters the pairs chose keep their place where the sources' 4-grams
    // alone rate them above the best reading (priced with the vocabulary's
    // too): on the word lines that keeps fewer of the pairs' guesses, rightly.
    const int here = -gram_cost(grams_, language_, chosen_, n, gram_from, gram_to);
    return r.grams.any && r.grams.value > here ? &r.grams : nullptr;
  }

  // The round of the 4-grams of the text's language, once for a word.
  void grams_round(Rounds& r, std::ptrdiff_t gram_from, std::ptrdiff_t gram_to) {
    if (r.grams_known) return;
    round(r.grams, INT_MIN, [&] {
      if (options_in(model_alphabet[language_]) > most_readings) {
        grow_beam(gram_from, gram_to);
        best_ = -beam_[0].cost, found_ = true;
        for (std::size_t i = 0; i < count_; ++i) best_option_[i] = option_[i][beam_[0].at[i]];
        return;
      }
      // enumerate spells each reading in letters_.
      enumerate(model_alphabet[language_],
                [&](const uint8_t*) { return -grams_cost(gram_from, gram_to); });
    });
    r.grams_known = true;
  }

  // The words of `language` among the readings: all of a few looked up, the
  // search for many.
  void words_in(int language) {
    if (options_in(model_alphabet[language]) > most_readings) {
      each_word(language, language == language_ ? most_checks : most_checks_elsewhere);
      return;
    }
    enumerate(model_alphabet[language],
              [&](const uint8_t* w) { return tier_in(language, w); });
  }

  // How common a reading of the word is in `language`. In the text's language
  // the forms of its vocabulary count too, below every word of its texts; not
  // in the others, whose vocabularies hold a form of some reading of a word
  // far more often than the word is theirs, nor where any word will do.
  int tier_in(int language, const uint8_t* letters) const {
    return language == language_ && !first_word_ ? entry_as_word(language, letters)
                                                 : tier_as_word(language, letters);
  }
  // A language's entry and tier of a reading of the word taken: none for a
  // piece of a word split at its apostrophe where none stands before it.
  int entry_as_word(int language, const uint8_t* letters) const {
    return word_entry_as_word(words_, language, letters, n_, after_apostrophe_);
  }
  int tier_as_word(int language, const uint8_t* letters) const {
    const int entry = entry_as_word(language, letters);
    return entry > 1 ? entry - 1 : 0;
  }

  // Whether `language` may write the 4-grams of the word that end from `lo` to
  // `hi` (as gram_cost reads them).
  bool grams_seen(int language, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    for (std::ptrdiff_t p = lo; p < hi; ++p)
      if (!filter_->may_hold(language, gram_key(p))) return false;
    return true;
  }

  // The key of the 4-gram of letters_ that ends at `p`, as gram_cost makes it:
  // the blanks around the word wrap to 0.
  uint32_t gram_key(std::ptrdiff_t p) const {
    const uint8_t* gram = letters_ + p - 3;
    uint32_t h = fnv_basis;
    for (int j = 0; j < 4; ++j) h = gram_step(h, gram[j]);
    return h & ~0xFu;
  }
  // One letter more of a 4-gram's key; a blank wraps to 0.
  static uint32_t gram_step(uint32_t h, uint8_t letter) {
    return (h ^ ((letter + 1u) & 0xFFu)) * fnv_prime;
  }

  // gram_cost of letters_, in the text's language; a 4-gram that the sources'
  // words lack but a form of the vocabulary holds costs vocabulary_gram, not
  // unseen_gram: the words these 4-grams decide are the rare ones, which the
  // vocabulary knows better than technical text («бска» of «сорбска»).
  static constexpr int vocabulary_gram = 20;
  int grams_cost(std::ptrdiff_t lo, std::ptrdiff_t hi) const {
    int cost = 0;
    for (std::ptrdiff_t p = lo; p < hi; ++p) {
      const uint32_t key = gram_key(p);
      const int c = gram_cost_of(grams_, language_, key);
      cost += c >= unseen_gram && word_grams_.may_hold(language_, key) ? vocabulary_gram : c;
    }
    return cost;
  }

  // Every reading of the word in the letters of `language` that is one of its
  // words becomes the best when it is commoner than the best so far (the
  // reading the letters chose keeps its place on a tie). A word of the list has
  // all its 4-grams in the language's, so a part-reading with a 4-gram the
  // language lacks is no word's: a hole of sixteen letters and more (a lost C1
  // byte of UTF-8) leaves a few of hundreds or thousands of readings to look up.
  // The search stops after `budget` part-readings tried.
  void each_word(int language, int budget) {
    if (options_in(model_alphabet[language]) == 0) return;
    for (std::size_t i = 0; i < count_; ++i) letters_[place_[i]] = letter_[i][0];
    if (!grams_seen(language, 1, place_[0])) return;
    // The 4-grams that hold no hole are the same in every reading: asked once
    // here, not again for every part-reading.
    for (std::size_t i = 0; i < count_; ++i)
      if (!grams_seen(language, std::max<std::ptrdiff_t>(1, place_[i] + 4), next_hole(i))) return;
    budget_ = budget;
    each_word_from(language, 0);
  }

  // Where the hole after the `i`th is, or the blank after the word.
  std::ptrdiff_t next_hole(std::size_t i) const {
    return static_cast<std::ptrdiff_t>(i + 1 < count_ ? place_[i + 1] : n_ + 1);
  }

  void each_word_from(int language, std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(place_[i]);
    const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(next_hole(i), at + 4);
    // The 4-gram that ends at the hole, asked of most options and failing most,
    // begins with the same three letters for all: their part of its key is
    // made once.
    uint32_t head = fnv_basis;
    for (std::ptrdiff_t j = at - 3; j < at; ++j) head = gram_step(head, letters_[j]);
    for (int a = 0; a < count_of_[i]; ++a) {
      letters_[at] = letter_[i][a];
      at_[i] = a;
      if (--budget_ < 0) return;
      if (at >= 1 && !filter_->may_hold(language, gram_step(head, letters_[at]) & ~0xFu)) continue;
      if (!grams_seen(language, std::max<std::ptrdiff_t>(1, at + 1), hi)) continue;
      if (i + 1 < count_) {
        each_word_from(language, i + 1);
        if (first_word_ && best_ > 0) return;
        continue;
      }
      const int tier = tier_in(language, letters_);
      if (tier > best_) {
        best_ = tier, found_ = true;
        for (std::size_t j = 0; j < count_; ++j) best_option_[j] = option_[j][at_[j]];
        if (first_word_) return;
      }
    }
    letters_[place_[i]] = letter_[i][0];
  }

  // The options of each hole that `alphabet` holds; how many readings they
  // make, up to one more than most_readings. A word's rounds ask this of the
  // same alphabet again and again: the last answer is kept for the word.
  std::size_t options_in(uint64_t alphabet) {
    if (options_known_ && alphabet == options_alphabet_) return options_readings_;
    std::size_t readings = 1;
    for (std::size_t i = 0; i < count_; ++i) {
      const Hole& h = holes_[h0_ + i];
      count_of_[i] = 0;
      for (int o = 0; o < h.count; ++o) {
        const uint8_t k = kinds_[h0_ + i][static_cast<std::size_t>(o)];
        if (k != no_letter && (alphabet >> k & 1)) {
          option_[i][count_of_[i]] = static_cast<uint8_t>(o);
          letter_[i][count_of_[i]++] = k;
        }
      }
      readings = std::min(most_readings + 1, readings * static_cast<std::size_t>(count_of_[i]));
    }
    options_known_ = true, options_alphabet_ = alphabet, options_readings_ = readings;
    return readings;
  }

  // A word of too many readings to rate all by 4-grams («НЕАДНАЗНАЧНАЯ» in
  // capitals has 6,561 in Belarusian): the beam_width readings that the 4-grams
  // of the text's language rate best, the holes taken in order and the worse
  // part-readings dropped after each.
  void grow_beam(std::ptrdiff_t gram_from, std::ptrdiff_t gram_to) {
    beam_size_ = 1;
    beam_[0] = Partial{};
    for (std::size_t i = 0; i < count_; ++i) {
      // The 4-grams that end before the next hole have all their letters now.
      const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(gram_from, place_[i]);
      const std::ptrdiff_t hi =
          i + 1 < count_ ? std::min<std::ptrdiff_t>(gram_to, place_[i + 1]) : gram_to;
      std::size_t size = 0;
      for (std::size_t b = 0; b < beam_size_; ++b) {
        const Partial& p = beam_[b];
        for (std::size_t j = 0; j < i; ++j) letters_[place_[j]] = letter_[j][p.at[j]];
        for (int a = 0; a < count_of_[i]; ++a) {
          letters_[place_[i]] = letter_[i][a];
          const int cost = grams_cost(lo, hi);
          next_[size++] = {p.cost + cost, static_cast<uint8_t>(b), static_cast<uint8_t>(a)};
        }
      }
      // Only the extensions are sorted, not the part-readings themselves: the
      // same comparisons, so the same order, ties included.
      const std::size_t keep = std::min(beam_width, size);
      std::partial_sort(next_, next_ + keep, next_ + size,
                        [](const Extension& x, const Extension& y) { return x.cost < y.cost; });
      for (std::size_t k = 0; k < keep; ++k) {
        Partial& q = grown_[k];
        const Partial& p = beam_[next_[k].from];
        std::copy(p.at, p.at + i, q.at);
        q.at[i] = next_[k].option;
        q.cost = next_[k].cost;
      }
      std::copy(grown_, grown_ + keep, beam_);
      beam_size_ = keep;
    }
  }

  // Of a word of many readings whose holes hold few options each, the rounds
  // among the readings of the beam only: the 4-grams keep junk readings out,
  // which a search of all finds words in (a lost byte of windows-1252 is one of
  // five letters).
  void rounds_in_beam(Rounds& r, std::ptrdiff_t gram_from, std::ptrdiff_t gram_to) {
    grow_beam(gram_from, gram_to);
    auto consider = [&](const Partial& p, int value) {
      if (value <= best_) return;
      best_ = value, found_ = true;
      for (std::size_t i = 0; i < count_; ++i) best_option_[i] = option_[i][p.at[i]];
    };
    auto spell = [&](const Partial& p) {
      for (std::size_t i = 0; i < count_; ++i) letters_[place_[i]] = letter_[i][p.at[i]];
      return letters_;
    };
    const Partial* const beam_end = beam_ + beam_size_;
    round(r.own, 0, [&] {
      for (const Partial* p = beam_; p != beam_end; ++p)
        consider(*p, tier_in(language_, spell(*p)));
    });
    round(r.others, 0, [&] {
      for (const Partial* p = beam_; p != beam_end; ++p)
        for (int l = 0; l < languages; ++l)
          if (l != language_) consider(*p, tier_as_word(l, spell(*p)));
    });
    round(r.grams, INT_MIN, [&] { consider(beam_[0], -beam_[0].cost); });
    r.others_known = r.grams_known = true;
  }

  // Every reading of the word with the letters of `alphabet`, the last hole
  // fastest; one that `measure` rates above the best so far becomes the best
  // (the reading the letters chose keeps its place on a tie).
  template <typename Measure>
  void enumerate(uint64_t alphabet, Measure measure) {
    const std::size_t readings = options_in(alphabet);
    if (readings == 0 || readings > most_readings) return;
    for (std::size_t i = 0; i < count_; ++i) at_[i] = 0, letters_[place_[i]] = letter_[i][0];
    for (;;) {
      const int value = measure(letters_);
      if (value > best_) {
        best_ = value, found_ = true;
        for (std::size_t i = 0; i < count_; ++i) best_option_[i] = option_[i][at_[i]];
      }
      std::size_t i = count_;
      while (i > 0 && ++at_[i - 1] == count_of_[i - 1]) {
        at_[i - 1] = 0;
        letters_[place_[i - 1]] = letter_[i - 1][0];
        --i;
      }
      if (i == 0) break;
      letters_[place_[i - 1]] = letter_[i - 1][at_[i - 1]];
    }
  }

  std::u32string& text_;
  const std::vector<Hole>& holes_;
  const Kinds& kinds_;
  const int language_, before_;
  const KeyTable& words_ = word_table();
  const KeyTable& grams_ = gram_table();
  const KeyFilter* filter_ = &gram_filter();
  const KeyFilter& word_grams_ = word_gram_filter();
  // The word at hand: its letters (model numbers), as the pair model chose them
  // and as the reading being tried has them; its holes' places in it.
  std::size_t h0_ = 0, count_ = 0, n_ = 0;
  // The word's letters with blanks before them and after its end, for
  // grams_seen.
  static constexpr uint8_t blank = 0xFF;
  uint8_t padded_[4 + longest + 4];
  uint8_t* const letters_ = padded_ + 4;
  uint8_t chosen_[longest];
  std::size_t place_[longest];
  // Per hole, the options of the alphabet at hand and their letters; the option
  // tried; the best reading so far.
  uint8_t option_[longest][max_options], letter_[longest][max_options];
  int count_of_[longest], at_[longest];
  bool options_known_ = false;  // for the word taken, of options_alphabet_
  uint64_t options_alphabet_ = 0;
  std::size_t options_readings_ = 0;
  uint8_t best_option_[longest];
  int best_ = 0;
  // Part-readings of a word of many holes: the option of each hole decided so
  // far (among those of the alphabet at hand) and their 4-grams' cost; each one
  // more hole decides grows into extensions, of which the best beam_width go on.
  // Fixed arrays: a text full of such words would allocate them for each.
  static constexpr std::size_t beam_width = 8;
  struct Partial {
    int cost = 0;
    uint8_t at[longest] = {};
  };
  struct Extension {
    int cost;
    uint8_t from, option;  // the part-reading grown, the option of the next hole
  };
  Partial beam_[beam_width], grown_[beam_width];
  std::size_t beam_size_ = 0;
  Extension next_[beam_width * max_options];
  bool found_ = false;
  // The rounds of the words met, by the word with its holes blank, whether it
  // ends the text, and its holes' options; cleared when a text holds too many
  // words to keep.
  static constexpr std::size_t most_words_kept = 1u << 16;
  std::u32string key_;
  std::unordered_map<std::u32string, Rounds> rounds_;
  int budget_ = 0;  // part-readings each_word may still try
  bool first_word_ = false;  // any word will do (readable)
  bool after_apostrophe_ = false;  // the word taken follows one
};

// The language of `length` characters of a text from `from`, its holes left
// out: the first option in each («ОВЁЁ» for «ОВАА», «длс» for «для») would make
// a text of many holes look like another language. The part read may end inside
// a word.
int judge_language(std::u32string_view text, const std::vector<Hole>& holes, std::size_t from,
                   std::size_t length) {
  const std::size_t to = std::min(text.size(), from + length);
  auto hole = std::lower_bound(holes.begin(), holes.end(), from,
                               [](const Hole& h, std::size_t at) { return h.at < at; });
  Scorer s(true);
  for (std::size_t i = from; i < to; ++i) {
    if (hole != holes.end() && hole->at == i) {
      ++hole;
      continue;
    }
    s.feed(classify(text[i]));
  }
  int language = 0;
  s.finish(language);
  return language;
}

// Whether the run of characters between blanks about a place holds a path's or
// a query's marks («/», «=», «&»): where a "?" between two words is a query's,
// not a letter lost from one word that no list holds («непрепознат?ива»). The
// places asked come in order, and a run's answer is kept for the places after
// in it: a long run without blanks is read once, not once for each.
class LinkRuns {
 public:
  explicit LinkRuns(std::u32string_view text) : text_(text) {}
  bool in_link(std::size_t at) {
    if (at < from_ || at >= to_) {
      from_ = to_ = at;
      while (from_ > 0 && !blank(text_[from_ - 1])) --from_;
      while (to_ < text_.size() && !blank(text_[to_])) ++to_;
      link_ = std::any_of(text_.begin() + static_cast<std::ptrdiff_t>(from_),
                          text_.begin() + static_cast<std::ptrdiff_t>(to_),
                          [](char32_t c) { return c == '/' || c == '=' || c == '&'; });
    }
    return link_;
  }

 private:
  std::u32string_view text_;
  std::size_t from_ = 1, to_ = 0;
  bool link_ = false;
};

// A "?" that may be a lost letter, decided by words where the letters around it
// tell too little. At a word's end the letter goes in where the text's language
// writes the word only with it («ВА?» is «ВАШ»), and a question mark stays where
// the language writes the word only without it and no language with it
// («ФАЙЛОВЕ?»). Between letters, two words of three letters or more that some
// language writes, where none writes the word that the letter would make of
// them, keep their mark («АТРИБУТЫ?ОБЛАСТЬ» is a link's query).
void settle_questions(std::u32string& text, const std::vector<Hole>& holes, int language) {
  const KeyTable& words = word_table();
  LinkRuns links(text);
  constexpr std::size_t longest = model_word_longest;
  uint8_t w[longest];
  // The letters from `from` to `to` into w, `put` at `at`; how many.
  auto spell = [&](std::size_t from, std::size_t to, char32_t put, std::size_t at) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to && n < longest; ++i)
      w[n++] = classify(i == at ? put : text[i]).k;
    return n;
  };
  auto tier = [&](std::size_t from, std::size_t to, char32_t put, std::size_t at, int in = -1) {
    const std::size_t n = spell(from, to, put, at);
    if (to - from > longest) return 0;
    return in >= 0 ? word_tier(words, in, w, n) : most_common_tier(w, n);
  };
  // Of the letters of `h` in the case `upper`, the one whose 4-grams read best
  // as the end of the beginning of a word from `from` to it at `at`, of those
  // whose last 4-grams the text's language holds; 0 where none.
  const KeyTable& grams = gram_table();
  auto letter_beginning_word = [&](const Hole& h, std::size_t from, std::size_t at, bool upper) {
    int best_cost = INT_MAX;
    char32_t best = 0;
    for (int o = 0; o < h.count; ++o) {
      const CharClass k = classify(h.options[o]);
      if (!k.letter || !k.cyrillic || k.upper != upper) continue;
      const auto n = static_cast<std::ptrdiff_t>(spell(from, at + 1, h.options[o], at));
      const bool seen =
          !holds_unseen_gram(grams, language, w, n, std::max<std::ptrdiff_t>(0, n - 4), n);
      const int cost = gram_cost(grams, language, w, n, 0, n);
      if (seen && cost < best_cost) best_cost = cost, best = h.options[o];
    }
    return best;
  };
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const Hole& h = holes[i];
    if (!h.maybe_question) continue;
    // The words about it end at the next "?" of the kind either way.
    const std::size_t at = h.at;
    const std::size_t first = i > 0 && holes[i - 1].maybe_question ? holes[i - 1].at + 1 : 0;
    const std::size_t last =
        i + 1 < holes.size() && holes[i + 1].maybe_question ? holes[i + 1].at : text.size();
    std::size_t from = at, to = at + 1;
    while (from > first && cyrillic_letter(text[from - 1])) --from;
    while (to < last && cyrillic_letter(text[to])) ++to;
    if (from == at) continue;
    if (to == at + 1) {
      // At a word's end.
      const int without = tier(from, at, 0, text.size(), language);
      int with = 0, with_anywhere = 0;
      char32_t letter = 0;
      const bool upper = classify(text[at - 1]).upper;
      for (int o = 0; o < h.count; ++o) {
        const CharClass k = classify(h.options[o]);
        if (!k.letter || !k.cyrillic || k.upper != upper) continue;
        const int t = tier(from, at + 1, h.options[o], at, language);
        if (t > with) with = t, letter = h.options[o];
        with_anywhere = std::max(with_anywhere, tier(from, at + 1, h.options[o], at));
      }
      if (with > 0 && without == 0) text[at] = letter;
      if (without > 0 && with_anywhere == 0) text[at] = '?';
      // Where the text ends, the word may be cut after its lost letter («РЕ?»
      // of «РЕШИТЬ», «НА?» of «НАШ»): the letter goes in where the word with it
      // is some language's, or the word without it none, and its 4-grams are
      // the language's («КОГДА?» keeps its mark, as does «ДА?», whose «ДАШ» the
      // Bulgarian lists hold but Russian 4-grams do not).
      if (text[at] == '?' && at + 1 == text.size() && at - from < longest &&
          (with_anywhere > 0 || without == 0))
        if (const char32_t l = letter_beginning_word(h, from, at, upper)) text[at] = l;
    } else if (text[at] != '?' && links.in_link(at)) {
      // Between letters.
      if (tier(from, to, text[at], at) == 0 && at - from >= 3 && to - at - 1 >= 3 &&
          tier(from, at, 0, text.size()) > 0 && tier(at + 1, to, 0, text.size()) > 0)
        text[at] = '?';
    }
  }
}

// Ukrainian and Belarusian write an apostrophe inside a word only before a
// vowel that opens with a «й» (пам'ять, ім'я, сям'я, з'ехаць), while the word
// lists and 4-grams know such a word as two pieces, of which the second often
// reads as a word with another letter («стати» for the «ятати» of
// «запам'ятати»). A hole there that can be one such vowel alone is that vowel,
// and is left out of what the words decide; one that can be several of them (a
// lost byte of UTF-8 after D1) is narrowed to these for the words.
bool apostrophe(char32_t c) { return c == '\'' || c == U'\u2019' || c == U'\u02BC'; }
// A consonant, which an apostrophe may follow: not a vowel, «ь» or «й».
bool apostrophe_may_follow(char32_t c) {
  return std::u32string_view(U"аеёиоуыэюяєіїьйАЕЁИОУЫЭЮЯЄІЇЬЙ").find(c) == std::u32string_view::npos;
}
// In small letters alone: see settle_after_apostrophes.
bool iotated(char32_t c) {
  switch (c) {
    case U'я': case U'ю': case U'є': case U'ї': case U'е': case U'ё': case U'і':
      return true;
    default:
      return false;
  }
}
void settle_after_apostrophes(std::u32string& text, std::vector<Hole>& holes) {
  std::size_t kept = 0;
  for (Hole& h : holes) {
    // Small letters alone: a capital after an apostrophe opens a name as often
    // («д'Артаньян», «КОТ-Д'АРМОР»).
    if (h.at >= 2 && apostrophe(text[h.at - 1]) && cyrillic_letter(text[h.at - 2]) &&
        !classify(text[h.at - 2]).upper && std::any_of(h.options, h.options + h.count, iotated)) {
      h.count = static_cast<int>(
          std::remove_if(h.options, h.options + h.count, [](char32_t c) { return !iotated(c); }) -
          h.options);
      // The commonest first, which stays where no word decides («м’ясо»).
      constexpr std::u32string_view commonest = U"яюєїіёе";
      std::stable_sort(h.options, h.options + h.count, [&](char32_t a, char32_t b) {
        return commonest.find(a) < commonest.find(b);
      });
      text[h.at] = h.options[0];
      if (h.count == 1) continue;
    }
    holes[kept++] = h;
  }
  holes.resize(kept);
}

// Dashes and quotes that reached the text as C1 controls of ISO 8859-1, and then
// as "?" or U+FFFD, are told by where they stand, which letter pairs cannot
// tell: alone between blanks a dash; before a word a quote opens („, as the
// catalogues of these languages write it) and after one left open it closes;
// before «я», «ю», «є» or «ї» inside a word an apostrophe; before "]" an
// ellipsis. Where a letter may stand too (Serbian and Macedonian words open and
// end with «љ», «њ», «ћ», «џ»: «помоћ»), the words decide: the sign, unless a
// letter makes a commoner word than the word without it.
constexpr int russian = 0, ukrainian = 1, belarusian = 2, bulgarian = 3, serbian = 4,
              macedonian = 5;
bool iotated_vowel(char32_t c) {
  switch (c) {
    case U'я': case U'ю': case U'є': case U'ї': case U'Я': case U'Ю': case U'Є': case U'Ї':
      return true;
    default:
      return false;
  }
}
void settle_signs(std::u32string& text, std::vector<Hole>& holes) {
  if (std::none_of(holes.begin(), holes.end(), [](const Hole& h) { return h.signs; })) return;
  const KeyTable& words = word_table();
  const int language = judge_language(text, holes, 0, 4096);
  constexpr std::size_t longest = model_word_longest;
  uint8_t w[longest];
  // The tier of the letters from `from` to `to`, with `put` first or last, in
  // the text's language, or (`any`) the highest in any.
  auto tier = [&](std::size_t from, std::size_t to, char32_t put, bool first, bool any) {
    if (to - from + (put != 0) > longest) return 0;
    std::size_t n = 0;
    if (put && first) w[n++] = classify(put).k;
    for (std::size_t i = from; i < to; ++i) w[n++] = classify(text[i]).k;
    if (put && !first) w[n++] = classify(put).k;
    if (n == 0) return 0;
    return any ? most_common_tier(w, n) : word_tier(words, language, w, n);
  };
  // Whether a letter among a hole's options makes a commoner word with the
  // letters from `from` to `to`, in any language (a short Serbian text is
  // often judged Macedonian), than they make alone in the text's.
  auto letter_wins = [&](const Hole& h, std::size_t from, std::size_t to, bool first) {
    const int without = tier(from, to, 0, first, false);
    for (int o = 0; o < h.count; ++o)
      if (cyrillic_letter(h.options[o]) && tier(from, to, h.options[o], first, true) > without)
        return true;
    return false;
  };
  // Between two letters a hole that can be no letter is an apostrophe where it
  // follows a consonant, as in the languages that write one («м’ясо»); after a
  // vowel it is a dash («слово—цитата»). In a text of those languages a letter
  // they do not write is none it can be: Belarusian writes the apostrophe
  // before «е», «ё» and «і» too, where windows-1251 read as ISO 8859-1 leaves
  // «Сырдар?інскі» a hole that «џ» or «љ» would fill.
  const bool apostrophes = language == ukrainian || language == belarusian;
  auto any_letter = [&](const Hole& h) {
    return std::any_of(h.options, h.options + h.count, [&](char32_t c) {
      const CharClass k = classify(c);
      return k.letter && (!apostrophes || !k.cyrillic || (model_alphabet[language] >> k.k & 1));
    });
  };
  auto pick = [](const Hole& h, char32_t a, char32_t b = 0) {
    for (char32_t want : {a, b})
      for (int o = 0; want && o < h.count; ++o)
        if (h.options[o] == want) return want;
    return char32_t{0};
  };
  // A quote opens before a word, a number, a path, an option or a variable
  // («„-D“», «„$HOME“»), and as the first of two holes before a blank or a
  // mark, quotes emptied of a value («„“.»); not before another hole otherwise
  // («???»), nor as «(?)».
  auto closing = [](char32_t c) {
    return blank(c) || std::u32string_view(U".,;:!)]»-").find(c) != std::u32string_view::npos;
  };
  auto opens_quote = [&](std::size_t at, bool next_is_hole) {
    if (at + 1 >= text.size()) return false;
    if (next_is_hole) return at + 2 >= text.size() || closing(text[at + 2]);
    return !blank(text[at + 1]) && text[at + 1] != ')';
  };
  // Whether a quote, or a sign's hole that ends a word, follows hole `i` on its
  // line: what could close a quote opened there. The first such place or line
  // end after a hole is kept for the holes after it up to there (the text
  // beyond the hole at hand is not changed before its turn), so that a long
  // line of holes that nothing closes is read once, not once for each.
  std::size_t reach = 0, reach_hole = 0;  // the place, and the first hole not before it
  auto closer_after = [&](std::size_t i) {
    const std::size_t at = holes[i].at, n = text.size();
    if (reach <= at) {
      reach = at + 1;
      reach_hole = std::max(reach_hole, i + 1);
      for (; reach < n && text[reach] != '\n'; ++reach) {
        while (reach_hole < holes.size() && holes[reach_hole].at < reach) ++reach_hole;
        const char32_t c = text[reach];
        if (c == U'“' || c == U'”' || c == '"') break;
        if (reach_hole < holes.size() && holes[reach_hole].at == reach && holes[reach_hole].signs &&
            !blank(text[reach - 1]) && (reach + 1 == n || !classify(text[reach + 1]).letter))
          break;
      }
    }
    return reach < n && text[reach] != '\n';
  };
  // A small letter before the hole and a capitalised part of the word after
  // it: no letter stands so, the apostrophe of a name does («Кот-д’Ор»).
  auto capitalised_after_small = [&](std::size_t at) {
    return at + 2 < text.size() && !classify(text[at - 1]).upper && classify(text[at + 1]).upper &&
           cyrillic_letter(text[at + 2]) && !classify(text[at + 2]).upper;
  };
  bool open = false;  // a „ on this line that no “ has closed
  std::size_t seen = 0;
  // Holes not yet settled stay in order, each read before any is moved.
  auto settled = [&](std::size_t i) {
    const Hole& h = holes[i];
    // Another sign's hole right after it: not a letter's (UTF-8 read so loses
    // half the alphabet too).
    const bool next_is_hole =
        i + 1 < holes.size() && holes[i + 1].at == h.at + 1 && holes[i + 1].signs;
    for (; seen < h.at; ++seen) {
      if (text[seen] == U'„') open = true;
      if (text[seen] == U'“' || text[seen] == '\n') open = false;
    }
    if (!h.signs) return false;
    const std::size_t at = h.at, n = text.size();
    const char32_t before = at > 0 ? text[at - 1] : U' ', after = at + 1 < n ? text[at + 1] : U' ';
    char32_t sign = 0;
    // «№» before a number, after a word or at the start («№5», «Приказ № 5»); not
    // between two numbers, where a dash stands («1 — 5»).
    auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    const bool number_after = digit(after) || (blank(after) && at + 2 < n && digit(text[at + 2]));
    const bool number_before = digit(before) || (blank(before) && at >= 2 && digit(text[at - 2]));
    if (number_after && !number_before && (at == 0 || blank(before) || before == '('))
      sign = pick(h, U'№');
    if (sign) {
    } else if (blank(before) && blank(after)) {
      sign = pick(h, U'—', U'–');
    } else if (cyrillic_letter(before) &&
               (iotated_vowel(after) ||
                (cyrillic_letter(after) && !any_letter(h) &&
                 apostrophe_may_follow(before)) ||
                capitalised_after_small(at))) {
      sign = pick(h, U'’');
    } else if (after == ']' && !blank(before)) {
      sign = pick(h, U'…');
    } else if ((blank(before) || before == '(' || before == '[' ||
                (before == '-' && classify(after).letter)) &&
               opens_quote(at, next_is_hole)) {
      std::size_t to = at + 1;
      while (to < n && cyrillic_letter(text[to])) ++to;
      // Before a word, where a letter may stand too («?орџија», «?убљана»), a
      // quote that nothing after it on the line could close is a letter lost.
      const bool unclosed = to > at + 1 && any_letter(h) && !closer_after(i);
      if (!unclosed &&
          (next_is_hole || to == at + 1 || !letter_wins(h, at + 1, to, true)))
        sign = pick(h, U'„');
      open |= sign != 0;
    } else if (open && !blank(before)) {
      // After a Latin word a quote closes before a Cyrillic ending too («„chmod“у»).
      const bool closes =
          at + 1 >= n || closing(after) ||
          (classify(before).letter && !classify(before).cyrillic && cyrillic_letter(after));
      std::size_t from = at;
      while (from > 0 && cyrillic_letter(text[from - 1])) --from;
      if (closes && (from == at || !letter_wins(h, from, at, false))) sign = pick(h, U'“');
      open &= sign == 0;
    }
    if (!sign) return false;
    text[at] = sign;
    seen = at + 1;
    return true;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < holes.size(); ++i)
    if (!settled(i)) holes[kept++] = holes[i];
  holes.resize(kept);
}

// «я» or «с» standing alone, the commonest choice in Russian garbled so in small
// letters (UTF-8 read as windows-1252: both are D1 and a byte it leaves
// undefined). The word lists, built of technical text, rate the preposition far
// above the pronoun, which speech uses as often; the next word tells them
// apart. «с» never stands before a verb, and the verb after «я» shows by its
// ending («-у», «-ю», «-л»: «я знаю», «я был») or a particle («я не»), while
// nouns after «с» end so only as «-ью» («с помощью») and «-ль»; a plural
// instrumental follows «с» alone. In Bulgarian «я» (her, it) follows «да»,
// «ще», «като», «когато» (which in the tuning texts and the tutorials never
// stand before «с», though «като с» may). A preposition never ends a clause
// («селеньям, я, …»), nor comes before a reflexive verb («я ошибся», «я
// смеюсь»); and Ukrainian and Belarusian write «з», not «с».
void settle_pronoun(std::u32string& text, const std::vector<Hole>& holes, int language) {
  if (language != russian && language != bulgarian && language != ukrainian &&
      language != belarusian)
    return;
  auto word_at = [&](std::size_t from, std::size_t to) {
    return std::u32string_view(text).substr(from, to - from);
  };
  for (const Hole& h : holes) {
    const std::size_t at = h.at, n = text.size();
    if ((text[at] != U'с' && text[at] != U'я') || (at > 0 && classify(text[at - 1]).letter))
      continue;
    // Not at the text's end, which may cut a word there («с» of «следующий»),
    // nor before a full stop («с. 15», «с. Іванівка»), a colon («с: :w») or a
    // bracket («(с)» for «©»).
    if (at + 1 >= n) continue;
    const bool clause_end =
        std::u32string_view(U",;!?…").find(text[at + 1]) != std::u32string_view::npos;
    if (!clause_end && text[at + 1] != ' ') continue;
    if (std::none_of(h.options, h.options + h.count, [](char32_t c) { return c == U'я'; }))
      continue;
    bool pronoun = text[at] == U'я';
    if (clause_end || language == ukrainian || language == belarusian) {
      pronoun = true;
    } else if (language == russian) {
      std::size_t to = at + 2;
      while (to < n && cyrillic_letter(text[to])) ++to;
      const std::u32string_view next = word_at(at + 2, to);
      const bool then_blank = to == n || text[to] == ' ';
      // Nouns that «с» takes in «-у» and «-ю»: «с неделю», «с испугу», «с гору».
      constexpr std::u32string_view after_s[] = {U"неделю", U"минуту", U"секунду", U"гору",
                                                 U"испугу", U"голоду", U"ходу", U"виду",
                                                 U"роду", U"миру", U"версту", U"тысячу"};
      const bool taken_by_s =
          std::find(std::begin(after_s), std::end(after_s), next) != std::end(after_s);
      // Short adjectives said of the speaker: «я прав», «я готов».
      constexpr std::u32string_view said_of_me[] = {U"рад",    U"прав",     U"готов",
                                                    U"должен", U"согласен", U"уверен"};
      if ((next.size() >= 3 && !taken_by_s &&
           ((next.ends_with(U'у') || next.ends_with(U'ю') || next.ends_with(U'л')) &&
            !next.ends_with(U"ью") && !next.ends_with(U"ль"))) ||
          (next.size() >= 4 && (next.ends_with(U"ся") || next.ends_with(U"сь"))) ||
          std::find(std::begin(said_of_me), std::end(said_of_me), next) != std::end(said_of_me) ||
          ((next == U"не" || next == U"же" || next == U"бы") && then_blank))
        pronoun = true;
      // The plural instrumental follows «с» and never «я» («с друзьями»).
      if (next.size() >= 5 && (next.ends_with(U"ами") || next.ends_with(U"ями") ||
                               next.ends_with(U"ыми") || next.ends_with(U"ими")))
        pronoun = false;
    } else {
      if (at < 2 || text[at - 1] != ' ') continue;
      std::size_t from = at - 1;
      while (from > 0 && cyrillic_letter(text[from - 1])) --from;
      const std::u32string_view before = word_at(from, at - 1);
      pronoun |= before == U"да" || before == U"ще" || before == U"като" || before == U"когато";
    }
    if (pronoun != (text[at] == U'я')) text[at] = pronoun ? U'я' : U'с';
  }
}

// Serbian adjectives in capitals garbled so: «А» and «Н» are both D0 and a byte
// windows-1252 leaves undefined, so the masculine «НЕИСПРАВАН» and the feminine
// «НЕИСПРАВНА» read alike where both letters are lost, and the lists hold both.
// The noun after tells: a feminine one (or a neuter plural) ends in «А» or «Я»,
// a masculine one in a consonant. A short word after («СА», «НА») tells nothing.
void settle_gender(std::u32string& text, const std::vector<Hole>& holes, int language) {
  if (language != serbian) return;
  const KeyTable& words = word_table();
  constexpr std::size_t longest = model_word_longest;
  uint8_t letters[longest];
  auto offers = [](const Hole& h, char32_t c) {
    return std::find(h.options, h.options + h.count, c) != h.options + h.count;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 1 < holes.size(); ++i) {
    const std::size_t at = holes[i].at;
    if (holes[i + 1].at != at + 1 || (at + 2 < n && cyrillic_letter(text[at + 2]))) continue;
    const bool an = text[at] == U'А' && text[at + 1] == U'Н';
    if (!an && !(text[at] == U'Н' && text[at + 1] == U'А')) continue;
    if (!offers(holes[i], U'А') || !offers(holes[i], U'Н') || !offers(holes[i + 1], U'А') ||
        !offers(holes[i + 1], U'Н'))
      continue;
    std::size_t from = at;
    while (from > 0 && cyrillic_letter(text[from - 1])) --from;
    const std::size_t size = at + 2 - from;
    if (size < 4 || size > longest) continue;
    for (std::size_t k = 0; k < size; ++k) letters[k] = classify(text[from + k]).k;
    std::swap(letters[size - 2], letters[size - 1]);
    if (word_tier(words, language, letters, size) == 0) continue;
    // The next word, after one blank.
    if (at + 3 >= n || text[at + 2] != ' ') continue;
    std::size_t to = at + 3;
    while (to < n && cyrillic_letter(text[to])) ++to;
    if (to - (at + 3) < 3) continue;
    const char32_t last = text[to - 1];
    const bool feminine = last == U'А' || last == U'Я';
    const bool masculine = std::u32string_view(U"БВГДЂЖЗЈКЛЉМНЊПРСТЋФХЦЧЏШ").find(last) !=
                           std::u32string_view::npos;
    if ((feminine && an) || (masculine && !an)) std::swap(text[at], text[at + 1]);
  }
}

// Picks for each run of adjacent holes the options that read best between the
// characters around it, each pair in case, in the text's language; "?" stays
// unless a letter fits (letter_fits) or reads clearly better at a word's end (ends_word),
// and never beside a Latin letter (beside_latin). Then the words decide
// (WordChooser, settle_questions).
// The language that writes the most of a text's words (of two letters and
// more, in its first 4,096 characters); `guess` where none writes more than it.
// Once words have filled a text's holes, they tell its language better than its
// letter pairs, which a few wrong letters sway («пътя» for «путь» reads as
// Bulgarian).
int language_of_words(std::u32string_view text, int guess) {
  const KeyTable& words = word_table();
  constexpr std::size_t longest = model_word_longest;
  uint8_t letters[longest];
  int known[languages] = {};
  const std::size_t end = std::min<std::size_t>(text.size(), 4096);
  for (std::size_t from = 0, to = 0; from < end; from = to) {
    to = from + 1;
    if (!cyrillic_letter(text[from])) continue;
    while (to < text.size() && cyrillic_letter(text[to])) ++to;
    const std::size_t n = to - from;
    if (n < 2 || n > longest) continue;
    for (std::size_t i = 0; i < n; ++i) letters[i] = classify(text[from + i]).k;
    for (int l = 0; l < languages; ++l) known[l] += word_tier(words, l, letters, n) > 0;
  }
  int best = guess;
  for (int l = 0; l < languages; ++l)
    if (known[l] > known[best]) best = l;
  return best;
}

// Runs `beside` on a second thread while `here` runs on this one, and returns
// once both are done; where no thread is to be had, `beside` runs here after
// `here`. An exception of either reaches the caller.
template <typename Beside, typename Here>
void run_beside(Beside beside, Here here) {
  std::exception_ptr failed;
  std::thread other;
  try {
    other = std::thread([&beside, &failed] {
      try {
        beside();
      } catch (...) {
        failed = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{other};
  here();
  if (other.joinable())
    other.join();
  else
    beside();
  if (failed) std::rethrow_exception(failed);
}

// Where a text has this many holes and more, choose_words gives half of them
// to a second thread.
constexpr std::size_t parallel_holes = 2048;

// WordChooser's run over all holes. Each word's holes are chosen from its own
// letters alone, and a word's holes are all it writes to, so the holes of a
// long text are split between two threads at a word's end, each with its own
// chooser: the same text either way, and sooner where a lost byte of UTF-8
// read as ISO 8859-1 leaves thousands of words of wide holes.
void choose_words(std::u32string& text, const std::vector<Hole>& holes,
                  const WordChooser::Kinds& letters, int language, int before = -1) {
  std::size_t split = holes.size();
  if (holes.size() >= parallel_holes) {
    // A hole belongs to the word of the hole before it where only Cyrillic
    // letters stand from that one to it, itself included. The chooser changes
    // letters into letters only, so the words stay where they are.
    auto joined = [&](std::size_t i) {
      for (std::size_t at = holes[i - 1].at + 1; at <= holes[i].at; ++at)
        if (!cyrillic_letter(text[at])) return false;
      return true;
    };
    split = holes.size() / 2;
    while (split < holes.size() && joined(split)) ++split;
  }
  if (split == holes.size()) {
    WordChooser(text, holes, letters, language, before).run(0, split);
    return;
  }
  run_beside([&] { WordChooser(text, holes, letters, language, before).run(split, holes.size()); },
             [&] { WordChooser(text, holes, letters, language, before).run(0, split); });
}

// A text shorter than this has its language told again by its words once its
// holes are filled (fill_holes); on the tuning split 128 and 256 do alike, and
// all texts a little worse.
constexpr std::size_t short_text = 128;

void fill_holes(std::u32string& text, std::vector<Hole>& holes) {
  settle_signs(text, holes);
  // A "?" where no letter fits stays; most holes of a text full of them end here.
  holes.erase(std::remove_if(holes.begin(), holes.end(),
                             [&](const Hole& h) {
                               return h.maybe_question &&
                                      (beside_latin(text, h.at) ||
                                       (!letter_fits(text, h.at) && !ends_word(text, h.at)));
                             }),
              holes.end());
  if (holes.empty()) return;
  constexpr int64_t never = INT32_MAX;
  constexpr std::size_t longest_run = 16;  // longer runs are filled in parts
  // The language is judged around the first hole: every hole stands for the same
  // kind of character.
  const std::size_t from = holes.front().at > 32 ? holes.front().at - 32 : 0;
  int language = judge_language(text, holes, from, 64);
  const unsigned char* costs = model_cost[language];
  auto triple_cost = [](int a, int b, int c) {
    return model_trigram_delta[(a * classes + b) * classes + c];
  };
  auto pair_cost = [costs](CharClass a, CharClass b) {
    int32_t cost = costs[a.k * classes + b.k];
    if (a.letter && b.letter && a.upper != b.upper) cost += mixed_case_cost;
    return cost;
  };
  // Best cost of the run up to each option of the current hole, and the way back;
  // the triple behind an option takes the option before it on its best way. Every
  // entry read is written first in the same run. Made once: a text full of single
  // holes would set them up for each.
  int64_t best[max_options], next[max_options], to_upper[max_options], to_lower[max_options];
  const unsigned char* pair_row[max_options];
  const signed char* triple_row[max_options];
  CharClass kinds[max_options], previous[max_options];
  int earlier[max_options];
  int64_t owns[max_options];
  uint8_t back[longest_run][max_options];
  for (std::size_t first = 0; first < holes.size();) {
    std::size_t last = first;
    while (last + 1 < holes.size() && last + 1 - first < longest_run &&
           holes[last + 1].at == holes[last].at + 1)
      ++last;
    const std::size_t at = holes[first].at, end = holes[last].at + 1;
    const CharClass before = at > 0 ? classify(text[at - 1]) : CharClass{space};
    const CharClass after = end < text.size() ? classify(text[end]) : CharClass{space};
    const int before2 = at > 1 ? classify(text[at - 2]).k : space;
    // A hole still open beyond tells nothing yet.
    const bool open_beyond = last + 1 < holes.size() && holes[last + 1].at == end + 1;
    const int after2 = end + 1 < text.size() && !open_beyond ? classify(text[end + 1]).k : space;
    for (std::size_t i = first; i <= last; ++i) {
      const Hole& h = holes[i];
      const bool word_end = h.maybe_question && !letter_fits(text, h.at);
      if (i > first) {
        for (int q = 0; q < holes[i - 1].count; ++q) {
          const CharClass p = previous[q];
          pair_row[q] = costs + p.k * classes;
          triple_row[q] = model_trigram_delta + (earlier[q] * classes + p.k) * classes;
          to_upper[q] = best[q] + (p.letter && !p.upper ? mixed_case_cost : 0);
          to_lower[q] = best[q] + (p.letter && p.upper ? mixed_case_cost : 0);
        }
      }
      for (int o = 0; o < h.count; ++o) {
        const CharClass k = kinds[o] = classify(h.options[o]);
        int64_t own = 0;
        if (h.maybe_question && h.options[o] == '?')
          own = word_end ? 0 : never;
        else if ((h.maybe_question || h.signs) && !k.letter)
          own = never;  // signs are settle_signs' to put in
        else if (word_end)
          own = word_end_letter_cost;
        owns[o] = own;
        next[o] = 4 * never;
        back[i - first][o] = 0;
        if (i == first) {
          next[o] = pair_cost(before, k) + triple_cost(before2, before.k, k.k) + own;
          if (i == last) next[o] += triple_cost(before.k, k.k, after.k);
        }
      }
      if (i > first) {
        // The same sums as pair_cost and triple_cost, from what each option
        // before has set up once (a lost byte of UTF-8 read as ISO 8859-1
        // makes runs of 32 options after 32). Each option before is taken
        // with every option here, so that its rows of the tables are read
        // together rather than once for each option here; the options before
        // in order, so that of equal ways the first is kept.
        int which[max_options];
        for (int o = 0; o < h.count; ++o)
          which[o] = !kinds[o].letter ? 0 : kinds[o].upper ? 1 : 2;
        const int options_before = holes[i - 1].count;
        for (int q = 0; q < options_before; ++q) {
          const int64_t bases[3] = {best[q], to_upper[q], to_lower[q]};
          const unsigned char* pairs = pair_row[q];
          const signed char* triples = triple_row[q];
          // The triple into the character after the run, for its last hole.
          const signed char* into_after =
              model_trigram_delta + previous[q].k * classes * classes + after.k;
          for (int o = 0; o < h.count; ++o) {
            const int k = kinds[o].k;
            int64_t c = bases[which[o]] + pairs[k] + triples[k] + owns[o];
            if (i == last) c += into_after[k * classes];
            if (c < next[o]) next[o] = c, back[i - first][o] = static_cast<uint8_t>(q);
          }
        }
      }
      if (i == last)
        for (int o = 0; o < h.count; ++o)
          next[o] += pair_cost(kinds[o], after) +
                     (open_beyond ? 0 : triple_cost(kinds[o].k, after.k, after2));
      int now[max_options];
      for (int o = 0; o < h.count; ++o)
        now[o] = i == first ? before.k : previous[back[i - first][o]].k;
      for (int o = 0; o < h.count; ++o)
        best[o] = next[o], previous[o] = kinds[o], earlier[o] = now[o];
    }
    int pick = static_cast<int>(
        std::min_element(best, best + static_cast<std::size_t>(holes[last].count)) - best);
    for (std::size_t i = last + 1; i-- > first;) {
      text[holes[i].at] = holes[i].options[pick];
      pick = back[i - first][pick];
    }
    first = last + 1;
  }
  settle_after_apostrophes(text, holes);
  // The language again, over more of the text.
  language = judge_language(text, holes, from, 4096);
  // Where holes are wide (a lost byte of UTF-8 read as ISO 8859-1 is one of
  // sixteen letters and more), the letters left between them tell the language
  // poorly: the words the text can be read as in each tell it. (Elsewhere the
  // letter pairs tell it better: the word lists of the languages differ in
  // size.) Once the words filled the holes, the words the text holds tell it
  // again; so too in a short text, holes of any width: one whose lost letters
  // are the very ones that mark its language («я» and «с» of Russian lost to
  // windows-1252) reads as another language's by its few letter pairs, whose
  // words then leave its own misspelt («Бабушка всжет»). In a longer one the
  // pairs tell it better than the words.
  const bool wide = std::any_of(holes.begin(), holes.end(),
                                [](const Hole& h) { return h.count > wide_hole; });
  const WordChooser::Kinds letters = WordChooser::kinds_of(holes);
  if (wide) {
    // Each language's reading of the text's start is its own: in a long text
    // half the languages read on a second thread.
    int known[languages];
    auto read_in = [&](int from, int to) {
      for (int l = from; l < to; ++l) known[l] = WordChooser(text, holes, letters, l).readable();
    };
    if (holes.size() >= parallel_holes)
      run_beside([&] { read_in(languages / 2, languages); }, [&] { read_in(0, languages / 2); });
    else
      read_in(0, languages);
    for (int l = 0; l < languages; ++l)
      if (known[l] > known[language]) language = l;
  }
  choose_words(text, holes, letters, language);
  const int again = wide || text.size() < short_text
                        ? language_of_words(text, judge_language(text, {}, from, 4096))
                        : language;
  if (again != language) {
    const int before = language;
    language = again;
    choose_words(text, holes, letters, language, before);
  }
  settle_pronoun(text, holes, language);
  settle_gender(text, holes, language);
  settle_questions(text, holes, language);
}

// Putting a dropped letter back by 4-grams (put_back_dropped), in half nats.
// On the tuning split and the editor tutorials 8 to 16 give the same; at 4,
// garbled texts of capitals got a «Ш» too many.
constexpr int dropped_by_grams_margin = 16;
// The same where the reading takes away a 4-gram that no word of the language
// holds. The 4-grams lack some that words do hold («теву» of «СЕТЕВУЮ»): at 8
// such a word took a «Ш», at 4 more texts of capitals did.
constexpr int dropped_unseen_by_grams_margin = 12;
constexpr std::size_t dropped_by_grams_shortest = 5;
// How many tiers commoner a word with a dropped letter put back must be than
// the word of the language that it is without (put_back_dropped). On the own
// sets 2 to 5 do alike, 1 turns words into commoner ones.
constexpr int commoner_by = 3;

// What one pass of put_back_dropped leaves the next: where the words that
// took letters now start, and whether the words told the text's language.
struct DroppedPass {
  std::vector<std::size_t> took;
  bool judged = false;
  bool again = false;  // the second pass
};

// A byte the wrong charset leaves undefined may have been dropped with nothing
// left in its place («ВАШ» in cp866 capitals read as windows-1251 comes as «ВА»,
// «нађем» in windows-1251 read as windows-1252 as «наем»). Where a word that
// the text's language does not write becomes one it does with one of the
// letters such a byte stands for put in, in its case, the letter goes back: the
// commonest such word. Failing that, the other languages' words, unless one of
// them writes the word as it stands. A word the language writes stays unless
// far commoner with the letter, so a lost letter that leaves a commoner word
// («НАШ» as «НА») stays lost; and so does a word at the text's end that any
// language writes, as it may be a piece of one that the text cuts. (Texts begin
// where words do.)
void put_back_dropped(std::u32string& text, const char32_t* lost, int lost_count,
                      int serbian_letters, bool apostrophes, DroppedPass& pass) {
  const bool again = pass.again;
  const std::vector<std::size_t> only = again ? std::move(pass.took) : std::vector<std::size_t>{};
  std::vector<std::size_t>& took = pass.took;
  took.clear();
  const KeyTable& words = word_table();
  // The language by the words the text holds, as where holes were filled: a
  // few letter pairs of a short text tell it poorly, Ukrainian and Belarusian
  // from Russian least of all.
  const int language = language_of_words(text, judge_language(text, {}, 0, 4096));
  // The letters after the first lost_count - serbian_letters only into a text
  // that is Serbian or Macedonian: elsewhere they would make words of a few
  // names and words the lists lack far more often than they went missing.
  if (language != serbian && language != macedonian) lost_count -= serbian_letters;
  // A text that lost its apostrophes reads to the letter pairs less like
  // Ukrainian or Belarusian than it is («ОБЄКТ ПОВЯЗАНИЙ» is judged Bulgarian):
  // a letter that only one of them writes tells it, and «і», which only they
  // write, the commoner.
  int apostrophe_language = apostrophes ? language : -1;
  if (apostrophes && language != ukrainian && language != belarusian) {
    auto holds = [&](std::u32string_view letters) {
      return std::any_of(text.begin(), text.end(), [&](char32_t c) {
        return letters.find(c) != std::u32string_view::npos;
      });
    };
    if (holds(U"єїґЄЇҐ"))
      apostrophe_language = ukrainian;
    else if (holds(U"ўЎ"))
      apostrophe_language = belarusian;
    else if (holds(U"іІ"))
      apostrophe_language = ukrainian;
  }
  constexpr std::size_t longest = model_word_longest;
  uint8_t letters[longest], tried[longest];
  bool judged = false;
  // Only into a text of which the language writes half the words or more: in
  // the reading of a wrong chain most words are unknown, and trying each letter
  // in each place of each would cost a long text more than the rest of its
  // repair. A text of a few words is tried whole, by 4-grams (below) only from
  // three words on, half of them known.
  {
    std::size_t seen = 0, known = 0;
    for (std::size_t from = 0, to = 0; from < text.size() && seen < 64; from = to) {
      to = from + 1;
      if (!cyrillic_letter(text[from])) continue;
      while (to < text.size() && cyrillic_letter(text[to])) ++to;
      const std::size_t n = to - from;
      if (n < 2 || n >= longest) continue;
      for (std::size_t i = 0; i < n; ++i) letters[i] = classify(text[from + i]).k;
      ++seen;
      known += word_tier(words, language, letters, n) > 0;
    }
    if (seen >= 8 && known * 2 < seen) return;
    judged = seen >= 3 && known * 2 >= seen;
  }
  // Once the letters put back let the words tell the text's language, every
  // word is tried again.
  const bool every_word = again && judged && !pass.judged;
  pass.judged = judged;
  std::u32string out;
  std::size_t copied = 0;
  for (std::size_t from = 0, to = 0; from < text.size(); from = to) {
    to = from + 1;
    if (!cyrillic_letter(text[from])) continue;
    bool all_upper = classify(text[from]).upper, rest_lower = true;
    for (; to < text.size() && cyrillic_letter(text[to]); ++to) {
      const bool upper = classify(text[to]).upper;
      all_upper &= upper;
      rest_lower &= !upper;
    }
    const bool all_lower = rest_lower && !classify(text[from]).upper;
    const bool sentence_start = all_lower && starts_sentence(text, from);
    const std::size_t n = to - from;
    if (n < 2 || n >= longest) continue;
    // In the second pass a word that took a letter is tried for one more, by
    // the language's words and 4-grams; any other by the 4-grams alone, as the
    // words say of it what they said before.
    const bool took_one = again && std::binary_search(only.begin(), only.end(), from);
    if (again && !every_word && !took_one) continue;
    const bool by_words = !again || took_one;
    for (std::size_t i = 0; i < n; ++i) letters[i] = classify(text[from + i]).k;
    // A word of the language's texts stays, unless a letter put in makes a
    // word of them far commoner (eight times, three tiers: «ВАИ» is «ВАШИ»,
    // while «НА» stays «НА» and «ЛИНИЙ» «ЛИНИЙ»); a form of its vocabulary
    // alone stays unless a letter put in makes a word of some language's texts.
    const int entry = word_entry(words, language, letters, n);
    const bool written_elsewhere = most_common_tier(letters, n) > 0;
    if (written_elsewhere && to == text.size()) continue;
    // The tier a reading must pass: none for a word the texts lack.
    const int floor = entry > 1 ? entry - 1 + commoner_by - 1 : 0;
    int best = floor;
    std::size_t best_at = 0;
    char32_t best_letter = 0;
    // Each reading with one of the letters put in that language `l` writes,
    // given to `rate` with where and which, in `tried`.
    auto each_insertion = [&](int l, auto rate) {
      for (int x = 0; x < lost_count; ++x) {
        const CharClass k = classify(lost[x]);
        if (!(model_alphabet[l] >> k.k & 1)) continue;
        for (std::size_t at = 0; at <= n; ++at) {
          // A capital goes anywhere in a word of capitals; a small letter
          // anywhere in a word of small letters, or after the capital that
          // starts one. A capital first in a word of small letters would make
          // a name of many a word the short lists lack («ум» → «Шум»), far
          // more often than such a letter is lost: only where a sentence
          // begins, or the word with it is a name («Шаблоните…», «Швеция»).
          const bool capital_first = k.upper && at == 0 && all_lower;
          const bool fits = k.upper ? all_upper || capital_first : all_lower || (rest_lower && at > 0);
          if (!fits) continue;
          std::copy(letters, letters + at, tried);
          tried[at] = k.k;
          std::copy(letters + at, letters + n, tried + at + 1);
          if (capital_first && !sentence_start && !word_is_name(l, tried, n + 1)) continue;
          rate(at, lost[x]);
        }
      }
    };
    // A word is known by a hash of its letters, and of the many readings
    // tried a few match a word by chance («МЕДЛШЕНН»): a reading the lists
    // hold must not read much worse by the language's 4-grams than the word
    // as it stands (`tried` holding it).
    const KeyTable& grams = gram_table();
    const auto m = static_cast<std::ptrdiff_t>(n);
    int without[languages];
    std::fill(without, without + languages, -1);
    // The word's 4-gram cost as it stands in `l`, asked once.
    auto as_it_stands = [&](int l) {
      if (without[l] < 0) without[l] = gram_cost(grams, l, letters, m, 1, m + 1);
      return without[l];
    };
    auto grams_allow = [&](int l) {
      return gram_cost(grams, l, tried, m + 1, 1, m + 2) <= as_it_stands(l) + dropped_by_grams_margin;
    };
    auto try_in = [&](int l) {
      each_insertion(l, [&](std::size_t at, char32_t letter) {
        const int tier = word_tier(words, l, tried, n + 1);
        if (tier > best && grams_allow(l)) best = tier, best_at = at, best_letter = letter;
      });
    };
    if (by_words) try_in(language);
    if (best == 0 && !written_elsewhere && !again)
      for (int l = 0; l < languages; ++l)
        if (l != language) try_in(l);
    // Failing those, a form of the language's vocabulary, unless the word as
    // it stands is one. The 4-grams of the sources' words may price such a
    // form high where it is only rarer in technical text («ЛУЧШИЕ»); in a
    // word long enough, its every 4-gram being one of the vocabulary's forms
    // tells a chance match from it as well (a short one is many a name's:
    // «ЯА» is no «ЯША»).
    auto vocabulary_grams = [&] {
      const KeyFilter& filter = word_gram_filter();
      for (std::ptrdiff_t i = 0; i <= m + 1; ++i)
        if (!filter.may_hold(language, word_gram_key(tried, m + 1, i))) return false;
      return true;
    };
    if (best == 0 && !written_elsewhere && entry == 0 && by_words)
      each_insertion(language, [&](std::size_t at, char32_t letter) {
        if (best == 0 && word_entry(words, language, tried, n + 1) == 1 &&
            (grams_allow(language) || (n >= dropped_by_grams_shortest && vocabulary_grams())))
          best = 1, best_at = at, best_letter = letter;
      });
    // Two letters lost from one word: «ПРОЕДЕЕ» of «ПРОШЕДШЕЕ» (cp866's «Ш»
    // alone), «управае» of «управљање». Both go back where the language's
    // texts write the word so and its 4-grams read better with them, as of
    // the many readings more match a word by chance («ОСВЕДОМШИТШЕЛНИ»).
    // (Of more letters, or more than a few that fit, the readings would be
    // too many to try.)
    std::size_t second_at = std::u32string::npos;
    char32_t second_letter = 0;
    if (best == 0 && !written_elsewhere && !again && n + 2 < longest) {
      char32_t fitting[8];
      int fit = 0;
      for (int x = 0; x < lost_count; ++x) {
        const CharClass k = classify(lost[x]);
        if (!(model_alphabet[language] >> k.k & 1)) continue;
        if (!(k.upper ? all_upper : all_lower || rest_lower)) continue;
        if (fit == 8) {
          fit = 0;
          break;
        }
        fitting[fit++] = lost[x];
      }
      for (int x = 0; x < fit && best == 0; ++x) {
        const CharClass kx = classify(fitting[x]);
        for (int y = 0; y < fit && best == 0; ++y) {
          const CharClass ky = classify(fitting[y]);
          for (std::size_t a = 0; a <= n && best == 0; ++a) {
            // In a word of small letters after a capital, a small letter goes
            // in after the capital, as one letter does.
            if (a == 0 && !kx.upper && !all_lower) continue;
            for (std::size_t b = a; b <= n && best == 0; ++b) {
              if (b == 0 && !ky.upper && !all_lower) continue;
              std::copy(letters, letters + a, tried);
              tried[a] = kx.k;
              std::copy(letters + a, letters + b, tried + a + 1);
              tried[b + 1] = ky.k;
              std::copy(letters + b, letters + n, tried + b + 2);
              if (word_tier(words, language, tried, n + 2) > 0 &&
                  gram_cost(grams, language, tried, m + 2, 1, m + 3) < as_it_stands(language))
                best = 1, best_at = a, second_at = b, best_letter = fitting[x],
                second_letter = fitting[y];
            }
          }
        }
      }
    }
    // A word no list holds either way («РЕИЛИ», as «решили» is missing from
    // them) takes the letter where its 4-grams read clearly better with it:
    // in a text whose language its words tell (`judged`), and a word long
    // enough for its 4-grams to tell. Where the word as it stands holds a
    // 4-gram that the language's words never write and the letter put in
    // leaves none, a smaller lead does: «ОПРАИВАТЬСЯ» reads only 15 worse
    // than «ОПРАШИВАТЬСЯ», but no Russian word holds «ПРАИ».
    if (best == 0 && !written_elsewhere && judged && n >= dropped_by_grams_shortest) {
      const int stands = as_it_stands(language);
      const bool unseen_as_it_stands = holds_unseen_gram(grams, language, letters, m, 1, m + 1);
      int cheapest = INT_MAX;
      each_insertion(language, [&](std::size_t at, char32_t letter) {
        const int cost = gram_cost(grams, language, tried, m + 1, 1, m + 2);
        const bool takes_away =
            unseen_as_it_stands && !holds_unseen_gram(grams, language, tried, m + 1, 1, m + 2);
        const int lead = takes_away ? dropped_unseen_by_grams_margin : dropped_by_grams_margin;
        if (cost < stands - lead && cost < cheapest)
          cheapest = cost, best = 1, best_at = at, best_letter = letter;
      });
    }
    // In Ukrainian and Belarusian a word split before «я», «ю», «є», «ї», after
    // a consonant, into two that the lists hold (which know such words as the
    // pieces either side of the apostrophe) lost its apostrophe: «пов» and
    // «язаних» of «пов’язаних»; not an ending («стало» and «ю»). After a
    // single letter («з’являтися») only before a long piece: a short one is
    // likelier a word cut off («ря» of «рядок»). Small letters after the
    // first, as in settle_after_apostrophes, or capitals alone («ПОВ’ЯЗАНИХ»).
    // The words of the sources are split at their apostrophes, so their
    // 4-grams hold none that joins a consonant to the vowel after one
    // («повя», «овяз»): a word whose letters join there as the language writes
    // them together («вірять», of «віря», «ірят») lost none.
    auto joined_unseen = [&](std::size_t at) {
      const auto i = static_cast<std::ptrdiff_t>(at);
      return holds_unseen_gram(grams, apostrophe_language, letters, m, i,
                               std::min<std::ptrdiff_t>(m - 1, i + 2) + 1);
    };
    if (best == 0 && !again && (rest_lower || all_upper) &&
        (apostrophe_language == ukrainian || apostrophe_language == belarusian)) {
      for (std::size_t at = 1; at < n && best == 0; ++at) {
        const char32_t c = text[from + at], before = text[from + at - 1];
        if (iotated_vowel(c) && classify(c).upper == all_upper &&
            apostrophe_may_follow(before) && (at > 1 || n - at >= 4) &&
            word_tier(words, apostrophe_language, letters, at) &&
            word_tier(words, apostrophe_language, letters + at, n - at) &&
            joined_unseen(at))
          best = 1, best_at = at, best_letter = U'’';
      }
    }
    if (best == floor) continue;
    // A small word's first letter lost where a sentence begins, or of a name,
    // was a capital («Њега волим», «у Џорџији»), where the byte has one.
    auto name = [&] {
      std::size_t k = 0;
      for (std::size_t i = 0; i <= n; ++i) {
        if (i == best_at) tried[k++] = classify(best_letter).k;
        if (i == second_at) tried[k++] = classify(second_letter).k;
        if (i < n) tried[k++] = letters[i];
      }
      return word_is_name(language, tried, k);
    };
    if (best_at == 0 && (sentence_start || (all_lower && name()))) {
      const CharClass k = classify(best_letter);
      for (int x = 0; x < lost_count; ++x) {
        const CharClass other = classify(lost[x]);
        if (other.letter && other.k == k.k && other.upper) best_letter = lost[x];
      }
    }
    took.push_back(from + out.size() - copied);
    out.append(text, copied, from + best_at - copied);
    out += best_letter;
    copied = from + best_at;
    if (second_at != std::u32string::npos) {
      out.append(text, copied, from + second_at - copied);
      out += second_letter;
      copied = from + second_at;
    }
  }
  if (copied == 0 && out.empty()) return;
  out.append(text, copied, std::u32string::npos);
  text.swap(out);
}

std::size_t count_of(std::u32string_view text, bool (*pred)(char32_t)) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), pred));
}

struct Step {
  int from, to;  // the wrong charset (0..latin1), the right one (utf8_charset, 0..5)
  bool operator==(const Step&) const = default;
};

// Scratch space of one repair, so that the search allocates little.
struct Work {
  std::vector<uint16_t> units;
  std::vector<Hole> holes;
};

// One step on `text`, or false when it cannot be what garbled it.
// U+FFFD in a text: each may have cut a sequence on either side of it.
std::size_t replaced_in(std::u32string_view text) {
  return count_of(text, [](char32_t c) { return c == 0xFFFD; });
}

// One step on a text that `w.units` holds as `s.from` encodes it (with
// `replaced` U+FFFD in it), or false when it cannot be what garbled the text.
// The search ranks texts with their holes still open (holding the first
// option); only the chains it keeps are filled.
bool apply(Step s, std::size_t replaced, std::u32string& out, Work& w, bool fill = true) {
  Decoded info;
  if (!decode(s.to, w.units, misreading(s.from), 2 * replaced, out, fill ? &w.holes : nullptr,
              info))
    return false;
  // Bytes put back must be few beside the characters read whole: otherwise
  // they turn any bytes into text.
  if (info.inserted && info.inserted * 2 > info.multibyte) return false;
  if (fill) fill_holes(out, w.holes);
  return true;
}

// A dash between two words, which windows-1251 writes at 97 and ISO 8859-1 drops
// as a C1 control, leaves its two blanks: «Москва  столица». Two spaces between
// words are otherwise rare in a text that also lost its letters' bytes so, and
// after a sentence's end they are a typist's habit, so they stay there; beside
// a sign that is no part of a word («x  = 1») they line up a column.
void put_back_dashes(std::u32string& text) {
  auto ends_sentence = [](char32_t c) { return classify(c).stop || c == ':' || c == ';'; };
  auto of_words = [](char32_t c) {
    return classify(c).letter || (c >= '0' && c <= '9') ||
           std::u32string_view(U"«»„“”\"'()").find(c) != std::u32string_view::npos;
  };
  std::u32string out;
  std::size_t copied = 0;
  for (std::size_t i = 1; i + 2 < text.size(); ++i) {
    if (text[i] != ' ' || text[i + 1] != ' ') continue;
    const char32_t before = text[i - 1], after = text[i + 2];
    if (blank(before) || blank(after) || ends_sentence(before)) continue;
    if (!of_words(before) || !of_words(after)) continue;
    out.append(text, copied, i + 1 - copied);
    out += U'—';
    copied = i + 1;
  }
  if (copied == 0) return;
  out.append(text, copied, std::u32string::npos);
  text.swap(out);
}

// The last step of a chain on `input`, which gave `out`: where nothing in the
// input marks a byte as lost (a "?" may be a question's, where none turned into
// a letter), one may still have been dropped. The letters the right charset
// reads such bytes as are put back where the words want them.
void restore_dropped(Step s, std::u32string_view input, std::u32string& out) {
  const Misreading& wrong = misreading(s.from);
  if (s.to == utf8_charset || wrong.undefined_count == 0) return;
  bool c1_kept = false;
  for (char32_t c : input) {
    const int u = unit_of(wrong, c);
    if (u == unknown || u == lost ||
        std::count(wrong.undefined, wrong.undefined + wrong.undefined_count, u))
      return;
    c1_kept |= u >= 0x80 && u <= 0x9F;
  }
  auto questions = [](std::u32string_view t) { return std::count(t.begin(), t.end(), U'?'); };
  if (questions(out) != questions(input)) return;
  // Where ISO 8859-1 may have read windows-1251 and dropped every C1 control
  // (the input keeps none), the letters of Serbian and Macedonian from 80 to 9F
  // may be gone too («Репортирае» for «Репортирање»), as decode has it.
  const int bytes =
      wrong.all_c1 && !c1_kept && s.to == windows_1251 ? wrong.lost_count : wrong.undefined_count;
  char32_t letters[32];
  int count = 0, base = 0;
  const int32_t* dec = misreading(s.to).table->dec_cp;
  for (int k = 0; k < bytes; ++k) {
    const int32_t c = dec[wrong.lost[k]];
    if (c > 0 && cyrillic_letter(static_cast<char32_t>(c)))
      letters[count++] = static_cast<char32_t>(c);
    if (k + 1 == wrong.undefined_count) base = count;
  }
  // windows-1251 writes the apostrophe «’» at 92, which that reading drops too.
  // A word that took a letter back may have lost another that the letters
  // alone put back, one at a time («увећавајуће» as «увеавајуе», «отцепљивање»
  // as «отцепивае», which no list holds): each such word alone is tried once
  // more, as it now reads; and every word, where the text's words first tell
  // its language with the letters back.
  if (count) {
    DroppedPass pass;
    const bool apostrophes = bytes > wrong.undefined_count;
    put_back_dropped(out, letters, count, count - base, apostrophes, pass);
    pass.again = true;
    if (!pass.took.empty()) put_back_dropped(out, letters, count, count - base, apostrophes, pass);
  }
  if (bytes > wrong.undefined_count) put_back_dashes(out);
}

std::string charset_name(int charset, std::u32string_view text) {
  if (charset == utf8_charset) return "UTF-8";
  if (charset != latin1) return cyrillic_charsets()[static_cast<std::size_t>(charset)];
  // C1 controls that windows-1252 gives letters to show that ISO 8859-1 read it.
  const Misreading& m = misreading(latin1);
  bool c1 = std::any_of(text.begin(), text.end(), [&](char32_t c) {
    if (c < 0x80 || c > 0x9F) return false;
    for (int i = 0; i < m.undefined_count; ++i)
      if (m.undefined[i] == c) return false;
    return true;
  });
  return c1 ? "ISO-8859-1" : "windows-1252";
}

// Each further step must earn its place: a chain of two that reads no better
// than one of its steps is not offered first.
constexpr int32_t step_cost = 10;  // tenths of a nat
// A text already in order stays as it is unless a chain reads clearly better: by
// a margin, and by a nat and a half per character that it changes (a garbled
// character costs several more than the one it hides, so a real repair clears
// this with ease, while a correct text changed in a few places does not).
constexpr int32_t keep_margin = 40;
constexpr int32_t change_cost = 5;

// Characters changed: the part between the longest common start and end.
std::size_t changes(std::u32string_view a, std::u32string_view b) {
  std::size_t start = 0;
  while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
  std::size_t end = 0;
  while (end < a.size() - start && end < b.size() - start &&
         a[a.size() - 1 - end] == b[b.size() - 1 - end])
    ++end;
  std::size_t n = 0;
  if (a.size() == b.size()) {
    for (std::size_t i = start; i < a.size() - end; ++i) n += a[i] != b[i];
    return n;
  }
  return std::max(a.size(), b.size()) - start - end;
}

int32_t second_step_cost(std::u32string_view twice, std::u32string_view once) {
  return keep_margin + change_cost * static_cast<int32_t>(changes(twice, once));
}

// Undoing a misreading turns signs and punctuation back into letters, seldom a
// letter into anything else. A chain that does so is likelier a correct word read
// as garbled, often an abbreviation («ТБЧ» becoming «’Ѓ—»): per letter.
constexpr int32_t lost_letter_cost = 40;
std::size_t letters_lost(std::u32string_view from, std::u32string_view to) {
  if (from.size() != to.size()) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < from.size(); ++i)
    n += classify(from[i]).letter && !classify(to[i]).letter;
  return n;
}
// A Latin letter that none of the five Latin languages writes («Ʊ», «ǿ», «ƒ») is
// what a misreading makes of Cyrillic far more often than what anyone typed; the
// model prices it as any Latin letter at a word's start. Per letter, in repair.
constexpr int32_t foreign_letter_cost = 40;
int32_t foreign_letters_cost(std::u32string_view text) {
  int32_t n = 0;
  for (char32_t c : text) n += classify(c).latin == model_latin_symbols - 1;
  return foreign_letter_cost * n;
}
// Up to three words of two to four capitals, perhaps joined by words of one small
// letter, between spaces and plain punctuation, and nothing else: the shape of
// abbreviations («ЖКХ», «МЧС РФ», «ЖКХ и ТСЖ»), and of a short word in small
// letters misread between koi8-r and windows-1251 («мир» read as «НЙТ»). To the
// letter-pair model an abbreviation reads as badly as that misreading, since its
// letters follow one another as words begin, not as letters do inside them.
// Signs among them are what a misreading makes of letters (cp866 capitals read
// as windows-1251), and leave such a text to repair as any other.
bool abbreviation(std::u32string_view text) {
  int words = 0, word = 0, uppers = 0;
  bool ok = true;
  auto end_word = [&] {
    if (word == 1 && uppers == 0) {
      // «и», «в», «с»: a conjunction or a preposition between them
    } else if (word) {
      ok &= word >= 2 && word <= 4 && uppers == word && ++words <= 3;
    }
    word = uppers = 0;
  };
  for (char32_t c : text) {
    const CharClass k = classify(c);
    if (!k.letter) {
      if (c >= 0x80 && c != U'«' && c != U'»' && c != 0xA0) return false;
      end_word();
      continue;
    }
    if (!k.cyrillic) return false;
    ++word;
    uppers += k.upper;
  }
  end_word();
  return ok && words > 0;
}

// What an abbreviation-shaped text costs read as abbreviations: each capital as
// the first letter of a word, in the language where that reads best, and a
// price for the shape itself. A repair must read clearly better than this, so
// «ЖКХ» (whose readings «цли» and the like read no better) stays, while «ЛБЛ ДЕМБ»
// (that reads «как дела») does not. A lone short word mostly stays either way:
// «НЙТ» reads as well as an abbreviation as it does as «мир».
constexpr int32_t abbreviation_letter_cost = 10;
int32_t abbreviation_cost(std::u32string_view text) {
  int32_t cost[languages] = {};
  for (char32_t c : text) {
    const CharClass k = classify(c);
    if (!k.letter || !k.upper) continue;
    for (int l = 0; l < languages; ++l)
      cost[l] += model_cost[l][space * classes + k.k] + abbreviation_letter_cost;
  }
  return *std::min_element(cost, cost + languages);
}

// Typography and signs glued together («“‘•Ћ„») are what cp866 capitals read
// as windows-1251 look like: the model gives every dash and quote one class, so
// such a run reads like quotes about an ellipsis. Per sign glued to another one
// before it, in the text left as it is, if the text holds a letter. Nothing for
// a pair of empty quotes («», „“, “”), which text with a value cut out of it
// holds, or for a sign repeated («——», «••»). A text of signs alone pays only
// for the typography glued in it («–…‹›•» is «ЦЕЛЫХ»): «½¾» or «±°» is no
// misreading of letters, which no repair could read better than as it stands.
constexpr int32_t glued_sign_cost = 40;
int32_t glued_signs_cost(std::u32string_view text) {
  auto empty_quotes = [](char32_t a, char32_t b) {
    return (a == U'«' && b == U'»') || (a == U'»' && b == U'«') ||
           (a == U'„' && (b == U'“' || b == U'”')) || (a == U'“' && b == U'”') ||
           ((a == U'‘' || a == U'‚') && b == U'’') || (a == U'‚' && b == U'‘');
  };
  // The dashes, quotes, daggers, ellipsis and the like of U+2010 to U+2122.
  auto typography = [](char32_t c) { return c >= 0x2010 && c <= 0x2122; };
  // The letters windows-1251 writes among its signs from 0x80 to 0x9F, where
  // cp866 writes capitals: one or two of them between signs glued to both
  // («„Ћ‘», «‘Ћѓ‹») are glued signs too, unless the signs pair as quotes («„Ћ“»).
  auto among_signs = [](char32_t c) {
    return c == U'Ђ' || c == U'Ѓ' || c == U'ѓ' || c == U'Љ' || c == U'Њ' || c == U'Ќ' ||
           c == U'Ћ' || c == U'Џ' || c == U'ђ' || c == U'љ' || c == U'њ' || c == U'ќ' ||
           c == U'ћ' || c == U'џ';
  };
  int32_t cost = 0, typeset = 0;
  char32_t before = 0, sign_before = 0;
  bool glued = false, letters = false;
  int bridge = 0;  // letters among signs since the last sign, or -1
  for (char32_t c : text) {
    const CharClass k = classify(c);
    letters |= k.letter;
    const bool glue = c >= 0x80 && c != 0xA0 && (k.k == punct || k.k == sign);
    if (glue && glued && c != before && !empty_quotes(before, c)) {
      cost += glued_sign_cost;
      if (typography(c) && typography(before)) typeset += glued_sign_cost;
    }
    if (glue && bridge > 0 && bridge <= 2 && c != sign_before && !empty_quotes(sign_before, c))
      cost += glued_sign_cost;
    if (glue)
      bridge = 0, sign_before = c;
    else if (bridge >= 0 && among_signs(c) && sign_before)
      ++bridge;
    else
      bridge = -1, sign_before = 0;
    glued = glue, before = c;
  }
  return letters ? cost : typeset;
}

// Whole words that a language writes, beyond its rarest, are what the letter
// pairs cannot see in a short text: «ТБЪДЕМ» and «раздел» read nearly alike by
// their pairs, but only one is a word. Each such word of three letters or more
// among a text's first characters takes this much off its rank, the text left
// as it is included, so a correct text's words keep it too. Two letters make
// too many words («ЧП» read as «во»), and of three only the common ones count:
// the lists hold names cut into pieces («куо» of «джері-куо»), which would
// make «Х ЛХП» read «у куо» rather than «и мир». More per word turns pieces of
// words into others («обу» into «НАС»).
constexpr int32_t known_word_bonus = 50;
constexpr std::size_t known_word_shortest = 3, known_word_reach = 400;
int32_t known_words_bonus(std::u32string_view text) {
  constexpr std::size_t longest = model_word_longest;
  uint8_t w[longest];
  int32_t bonus = 0;
  const std::size_t end = std::min(text.size(), known_word_reach);
  for (std::size_t from = 0, to = 0; from < end; from = to) {
    to = from + 1;
    if (!cyrillic_letter(text[from])) continue;
    while (to < text.size() && cyrillic_letter(text[to])) ++to;
    const std::size_t n = to - from;
    if (n < known_word_shortest || n > longest) continue;
    // In small letters, in capitals, or with a capital first: «ЦиХ» is no word.
    std::size_t uppers = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const CharClass k = classify(text[from + i]);
      w[i] = k.k;
      uppers += k.upper;
    }
    if (uppers != 0 && uppers != n && !(uppers == 1 && classify(text[from]).upper)) continue;
    if (most_common_tier(w, n) > (n == known_word_shortest ? 7 : 1)) bonus += known_word_bonus;
  }
  return bonus;
}

// Chains are ranked on the text's first characters, then the best are scored whole.
constexpr std::size_t rank_chars = 128;
// A text this long has its finalists read on two threads (repair).
constexpr std::size_t parallel_text = 16384;
constexpr std::size_t finalists = 6;
constexpr std::ptrdiff_t single_firsts = 3;

struct Draft {
  Step steps[2];
  int count;
  int32_t cost;
};

// A rarer charset costs a chain more (tenths of a nat, by cyrillic_charsets()):
// mac-cyrillic, as in detection, and ISO 8859-5, which text is seldom misread
// with or meant as. A short correct text that such a step happens to read a
// little better is far likelier than that garbling.
constexpr int32_t misreading_rarity_cost[] = {0, 0, 0, 0, 15, 15};

// A misreading that swaps small letters and capitals (koi8-r and windows-1251
// read as each other, koi8-r read as ISO 8859-5) makes of a capitalised word a
// small letter before capitals («Герм» as «цЕПЛ», «Бур» as «аСП»): a shape
// that correct text hardly writes in a word of three letters and more (units
// write one capital, «кВт»; Caps Lock types «пРИВЕТ», whose repairs read far
// worse). A text that holds such a word costs this much more as it stands, so
// that the chain that reads it back needs less of a lead, which the letters of
// a short word alone seldom give it.
constexpr int32_t swapped_capital_cost = 40;
bool swapped_capital(std::u32string_view text) {
  std::size_t letters = 0, capitals = 0;
  bool small_first = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const CharClass k = i < text.size() ? classify(text[i]) : CharClass{};
    if (i < text.size() && k.letter && k.cyrillic) {
      if (letters++ == 0)
        small_first = !k.upper;
      else
        capitals += k.upper;
      continue;
    }
    if (letters >= 3 && small_first && capitals == letters - 1) return true;
    letters = capitals = 0;
  }
  return false;
}

// What a chain costs beside its text: each step, a rarer charset more, and a
// second step must read clearly better than the first alone, as a repair must
// than the text it changes.
int32_t chain_cost(const Step* steps, int count) {
  int32_t cost = 0;
  for (int i = 0; i < count; ++i) {
    cost += step_cost;
    for (int c : {steps[i].from, steps[i].to})
      if (c >= 0 && c < latin1) cost += misreading_rarity_cost[c];
  }
  return cost;
}

// Every chain of one or two steps that could have garbled `head`. Two steps
// where neither decodes UTF-8 would be one single-byte mapping made of two, which
// is not a way text gets garbled in practice; leaving them out keeps the search
// small.
bool same(std::u32string_view a, std::u32string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char32_t)) == 0;
}

// The buffers of search, kept for each thread: a repair tries some fifty steps,
// and each would allocate a fresh text or list. The head it works on is short
// (rank_chars), so what they keep is small.
struct SearchScratch {
  Work w;
  std::vector<uint16_t> encoded[latin1 + 1];
  std::u32string once, twice, first_text;
  // The texts already reached, one after another, and where each is.
  std::u32string seen_texts;
  struct Seen {
    std::size_t hash, at, size;
  };
  std::vector<Seen> seen;
  struct First {
    Step step;
    std::size_t seen;  // its text
    int32_t cost;
  };
  std::vector<First> firsts;
};

void search(std::u32string_view head, std::vector<Draft>& drafts, bool open_end) {
  thread_local SearchScratch scratch;
  SearchScratch& x = scratch;
  Work& w = x.w;
  // Only the best few drafts go on, so a text that already costs more than the
  // worst of the best so far need not be scored to its end.
  int32_t best[finalists + 1];
  std::size_t best_count = 0;
  auto keep = [&](Draft d, int32_t text_cost) {
    if (text_cost == INT32_MAX) return;
    d.cost += text_cost;
    drafts.push_back(d);
    int32_t* at = std::upper_bound(best, best + best_count, d.cost);
    std::copy_backward(at, best + best_count, best + best_count + 1);
    *at = d.cost;
    best_count = std::min(best_count + 1, finalists);
  };
  auto bound = [&](int32_t extra) {
    return best_count < finalists ? INT32_MAX - 1 : best[finalists - 1] - extra;
  };
  // Texts already reached, by a hash first: many chains give the same text
  // (koi8-r and koi8-u alike read most bytes).
  x.seen_texts.clear();
  x.seen.clear();
  auto seen_text = [&](std::size_t i) {
    return std::u32string_view(x.seen_texts).substr(x.seen[i].at, x.seen[i].size);
  };
  std::u32string &once = x.once, &twice = x.twice;
  const std::size_t controls = count_of(head, control);
  const std::hash<std::u32string_view> hash;
  std::size_t hashed = 0;
  auto fresh = [&](const std::u32string& t, std::u32string_view before) {
    if (same(t, before) || same(t, head) || count_of(t, control) > controls) return false;
    hashed = hash(t);
    for (std::size_t i = 0; i < x.seen.size(); ++i)
      if (x.seen[i].hash == hashed && same(seen_text(i), t)) return false;
    return true;
  };
  auto remember = [&](const std::u32string& t) {
    x.seen.push_back({hashed, x.seen_texts.size(), t.size()});
    x.seen_texts.append(t);
  };
  using First = SearchScratch::First;
  std::vector<First>& firsts = x.firsts;
  firsts.clear();
  const std::size_t replaced = replaced_in(head);
  // Wrong charsets that encode a text to the same units, and leave the same
  // bytes undefined, lead to the same texts: each is tried once.
  std::vector<uint16_t>(&encoded)[latin1 + 1] = x.encoded;
  for (auto& e : encoded) e.clear();
  auto encode_anew = [&](int from, std::u32string_view text) {
    const Misreading& m = misreading(from);
    if (!encode(m, text, encoded[from])) {
      encoded[from].clear();
      return false;
    }
    for (int other = 0; other < from; ++other) {
      const Misreading& o = misreading(other);
      if (encoded[other] == encoded[from] && o.undefined_count == m.undefined_count &&
          std::equal(o.undefined, o.undefined + o.undefined_count, m.undefined))
        return false;
    }
    w.units = encoded[from];
    return true;
  };
  for (int from = 0; from <= latin1; ++from) {
    if (!encode_anew(from, head)) continue;
    for (int to = utf8_charset; to < latin1; ++to) {
      if (to == from) continue;
      if (!apply({from, to}, replaced, once, w, false) || !fresh(once, head)) continue;
      remember(once);
      Step step{from, to};
      const int32_t extra = chain_cost(&step, 1);
      const int32_t cost = cost_within(once, bound(extra), open_end);
      keep({{step}, 1, extra}, cost);
      firsts.push_back({step, x.seen.size() - 1, cost});
    }
  }
  // A second step follows every first that read UTF-8, which few texts allow,
  // and the best few of the others (whose second step must read UTF-8).
  std::stable_partition(firsts.begin(), firsts.end(),
                        [](const First& f) { return f.step.to == utf8_charset; });
  auto single = std::find_if(firsts.begin(), firsts.end(),
                             [](const First& f) { return f.step.to != utf8_charset; });
  std::stable_sort(single, firsts.end(),
                   [](const First& a, const First& b) { return a.cost < b.cost; });
  if (firsts.end() - single > single_firsts) firsts.erase(single + single_firsts, firsts.end());
  // The first's text is copied out: the texts reached after it grow the store.
  std::u32string& text = x.first_text;
  for (const auto& [first, first_seen, cost] : firsts) {
    text.assign(seen_text(first_seen));
    const std::size_t replaced_once = replaced_in(text);
    for (auto& e : encoded) e.clear();
    for (int from = 0; from <= latin1; ++from) {
      if (!encode_anew(from, text)) continue;
      for (int to = utf8_charset; to < latin1; ++to) {
        if (to == from || (first.to != utf8_charset && to != utf8_charset)) continue;
        if (!apply({from, to}, replaced_once, twice, w, false) || !fresh(twice, text)) continue;
        remember(twice);
        Step steps[2] = {first, {from, to}};
        const int32_t extra = chain_cost(steps, 2) + second_step_cost(twice, text);
        keep({{first, {from, to}}, 2, extra}, cost_within(twice, bound(extra), open_end));
      }
    }
  }
}

// `repaired` with the signs that settle_signs put in for a "?" or U+FFFD of
// `input` (character for character) back as "?", in `scratch`; or `repaired`
// itself where there are none.
const std::u32string& as_questions(std::u32string_view input, const std::u32string& repaired,
                                   std::u32string& scratch) {
  if (input.size() != repaired.size()) return repaired;
  bool any = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if ((input[i] != '?' && input[i] != 0xFFFD) || !lost_sign(repaired[i])) continue;
    if (!any) scratch = repaired, any = true;
    scratch[i] = '?';
  }
  return any ? scratch : repaired;
}

}  // namespace

std::vector<RepairChain> repair(std::u32string_view text, std::size_t max_chains) {
  // ASCII reads the same in every charset tried ("?" apart, which may stand for
  // a lost byte): a text of nothing else is left as it is.
  const auto plain = [](char32_t c) { return c < 0x80 && c != '?'; };
  if (std::all_of(text.begin(), text.end(), plain)) {
    const int32_t own = cost_of(text);
    return {{{}, std::u32string(text), own / 10.0}};
  }
  // Chains are ranked on a head of the text in which a long run of ASCII keeps
  // only its ends: its inside is the same in every candidate. The head ends at a
  // space, which every candidate writes as one byte: a cut inside a character's
  // garbled form would make the right chain look lossy.
  std::u32string head;
  std::size_t i = 0;
  while (i < text.size() && head.size() <= rank_chars) {
    std::size_t j = i;
    while (j < text.size() && plain(text[j])) ++j;
    if (j - i > 8) {
      head.append(text.substr(i, 3)).append(U" ").append(text.substr(j - 3, 3));
    } else {
      head.append(text.substr(i, j - i));
    }
    if (j < text.size()) head += text[j++];
    i = j;
  }
  if (i < text.size()) {
    std::size_t cut = head.find_last_of(U" \n", rank_chars);
    head.resize(cut == std::u32string::npos || cut < rank_chars / 2 ? rank_chars : cut);
  }
  // A text may be cut where it ends, in the middle of a word: where it ends in
  // a letter none of its readings pays for ending there (Scorer), nor the text
  // as it stands. Not where it ends in a sign, which a reading ending in a
  // letter would pass by that alone («••••••» is no «ееееее»), nor in an
  // abbreviation's shape (below), a word whole, which «ТБЧ» («рав») and the
  // like read as badly as the beginnings of words they stand for.
  const bool abbreviated = abbreviation(text);
  const bool open_end = classify(text.back()).letter && !abbreviated;
  std::vector<Draft> drafts;
  drafts.reserve(64);
  search(head, drafts, open_end && i >= text.size());
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const Draft& a, const Draft& b) { return a.cost < b.cost; });
  if (drafts.size() > finalists) drafts.resize(finalists);

  struct Ranked {
    RepairChain chain;
    int32_t rank;
  };
  std::vector<Ranked> chains;
  const int32_t own = cost_of(text, nullptr, open_end);
  int32_t own_rank = own + trigram_cost(text, open_end);
  // An abbreviation-shaped text is priced as abbreviations, and its readings
  // do not count their words: common short words («або», «она») would outweigh
  // «БВП», «ЧПУ», and longer ones («саба» of «БРСР», «бало» of «ВБМП») as well.
  if (abbreviated) own_rank = std::min(own_rank, abbreviation_cost(text));
  chains.push_back({{{}, std::u32string(text), own / 10.0},
                    own_rank + foreign_letters_cost(text) + glued_signs_cost(text) +
                        (swapped_capital(text) ? swapped_capital_cost : 0) -
                        known_words_bonus(text) - keep_margin});
  // Kept for each thread as search's are, but let go of after a long text: the
  // text may be a whole file.
  thread_local Work kept;
  // What reading the finalists takes on each thread: finalists often share
  // their first step, which is taken on the whole text once.
  struct Scratch {
    std::vector<std::pair<Step, std::optional<std::u32string>>> first_steps;
    std::u32string next, ranked_text;
  };
  // A finalist's reading of the text, ranked; none where its chain cannot read
  // the text or gives no letters.
  auto rank_draft = [&](const Draft& d, Scratch& x) -> std::optional<Ranked> {
    Work& w = kept;
    std::u32string& next = x.next;
    auto first_step = [&](Step s) -> const std::optional<std::u32string>& {
      for (const auto& [step, result] : x.first_steps)
        if (step == s) return result;
      std::optional<std::u32string> result;
      if (encode(misreading(s.from), text, w.units) && apply(s, replaced_in(text), next, w))
        result = next;
      x.first_steps.push_back({s, std::move(result)});
      return x.first_steps.back().second;
    };
    RepairChain c;
    int32_t extra = chain_cost(d.steps, d.count);
    const auto& once = first_step(d.steps[0]);
    bool ok = once.has_value();
    c.steps.push_back({charset_name(d.steps[0].from, text), charset_name(d.steps[0].to, {})});
    // Letters turned into signs are counted before any dropped letter goes
    // back, which would make the texts' lengths differ.
    std::size_t lost = 0;
    if (ok) c.text = *once;
    if (ok && d.count == 1) {
      lost = letters_lost(text, c.text);
      restore_dropped(d.steps[0], text, c.text);
    }
    if (ok && d.count == 2) {
      ok = encode(misreading(d.steps[1].from), c.text, w.units) &&
           apply(d.steps[1], replaced_in(c.text), next, w);
      c.steps.push_back({charset_name(d.steps[1].from, c.text), charset_name(d.steps[1].to, {})});
      if (ok) {
        lost = letters_lost(text, next);
        restore_dropped(d.steps[1], c.text, next);
        extra += second_step_cost(next, c.text);
      }
      c.text.swap(next);
    }
    // A text without letters is no repair of anything.
    if (!ok || c.text == text) return std::nullopt;
    int language = 0;
    int32_t cost = cost_of(c.text, &language, open_end);
    if (!std::any_of(c.text.begin(), c.text.end(), [](char32_t ch) { return classify(ch).letter; }))
      return std::nullopt;
    c.cost = cost / 10.0;
    // Dashes and quotes put in for a "?" or U+FFFD (settle_signs) are ranked as
    // the "?" they were: a mark costs more in the letter pairs than a "?", which
    // would put a reading that can only keep the "?" ahead of one that knows it.
    const std::u32string& marked = as_questions(text, c.text, x.ranked_text);
    const int32_t ranked_cost = &marked == &c.text ? cost : cost_of(marked, nullptr, open_end);
    const int32_t rank = ranked_cost + trigram_cost(marked, open_end) +
                         foreign_letters_cost(marked) + extra +
                         change_cost * static_cast<int32_t>(changes(c.text, text)) +
                         lost_letter_cost * static_cast<int32_t>(lost) -
                         (abbreviated ? 0 : known_words_bonus(marked));
    return Ranked{std::move(c), rank};
  };
  // In a long text the finalists whose first step is not the first
  // finalist's are read on a second thread: the readings are the same, and
  // one of a wrong chain costs as much as the right one's.
  std::vector<std::optional<Ranked>> readings(drafts.size());
  std::vector<char> beside(drafts.size(), 0);
  if (text.size() >= parallel_text)
    for (std::size_t i = 1; i < drafts.size(); ++i)
      beside[i] = drafts[i].steps[0] != drafts[0].steps[0];
  auto read_drafts = [&](char where) {
    Scratch x;
    for (std::size_t i = 0; i < drafts.size(); ++i)
      if (beside[i] == where) readings[i] = rank_draft(drafts[i], x);
  };
  if (std::find(beside.begin(), beside.end(), 1) == beside.end())
    read_drafts(0);
  else
    run_beside([&] { read_drafts(1); }, [&] { read_drafts(0); });
  for (auto& r : readings)
    if (r) chains.push_back(std::move(*r));
  // Ranked by cost, each step counted, and "no change" ahead of a chain that
  // does not read clearly better.
  std::stable_sort(chains.begin(), chains.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  if (kept.units.capacity() > 4096 || kept.holes.capacity() > 256) kept = Work{};
  std::vector<RepairChain> out;
  for (auto& r : chains) {
    if (out.size() == max_chains) break;
    out.push_back(std::move(r.chain));
  }
  return out;
}

}  // namespace velmora::codec
