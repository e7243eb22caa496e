#include "velmora/codec/detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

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
// A word such as «пРИВЕТ» or «ПРивет»: what a wrong charset makes of case.
constexpr int32_t mixed_case_cost = 40;  // tenths of a nat, like the model
// A capitalised word inside a sentence is rarer than a small one, which breaks ties
// between readings that differ in case only (mac-cyrillic's «я» is windows-1251's «Я»).
constexpr int32_t title_case_cost = 20;

struct CharClass {
  uint8_t k = odd;
  bool letter = false;
  bool upper = false;
  bool stop = false;  // ends a sentence: the next word may be capitalised
};

// Classes of U+0000..U+04FF; the few boundary characters above are looked up apart.
const std::array<CharClass, 0x500>& low_classes() {
  static const auto table = [] {
    std::array<CharClass, 0x500> t;
    t.fill(CharClass{});
    for (char32_t c = 0; c < 0x80; ++c) {
      bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
      if (lower || upper)
        t[c] = {latin, true, upper};
      else if ((c >= 0x20 && c < 0x7F) || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
        t[c] = {space, false, false, c == '.' || c == '!' || c == '?'};
    }
    t[0xA0] = t[0xAB] = t[0xBB] = {punct, false, false};
    for (int i = 0; model_letters[i]; ++i) {
      char32_t lower = model_letters[i];
      char32_t upper = lower >= 0x430 && lower <= 0x44F   ? lower - 0x20
                       : lower >= 0x450 && lower <= 0x45F ? lower - 0x50
                                                          : lower - 1;  // ґ: U+0491 → U+0490
      t[lower] = {static_cast<uint8_t>(i), true, false};
      t[upper] = {static_cast<uint8_t>(i), true, true};
    }
    return t;
  }();
  return table;
}

CharClass classify(char32_t c) {
  if (c < 0x500) return low_classes()[c];
  switch (c) {
    case U'„':
    case U'“':
    case U'”':
    case U'‘':
    case U'’':
    case U'–':
    case U'—':
    case U'…':
    case U'№':
      return {punct, false, false};
    case 0x2009:
    case 0x202F:
      return {space, false, false};
    default:
      return {};
  }
}

// Sums the model's costs over a text for every language at once.
class Scorer {
 public:
  void feed(CharClass c) {
    sentence_start_ |= c.stop;
    if (c.k == space && prev_ == space) return;
    const int idx = prev_ * classes + c.k;
    for (int l = 0; l < languages; ++l) cost_[l] += model_cost[l][idx];
    ++chars_;
    if (c.letter) {
      ++word_;
      uppers_ += c.upper;
      if (word_ == 1) first_upper_ = c.upper;
    } else {
      end_word();
    }
    prev_ = c.k;
  }
  // Tenths of a nat; `language` gets the index of the best language.
  int32_t finish(int& language) {
    feed({space, false, false});
    language = static_cast<int>(std::min_element(cost_, cost_ + languages) - cost_);
    return cost_[language] + mixed_ * mixed_case_cost + titles_ * title_case_cost;
  }
  std::size_t chars() const { return chars_; }

 private:
  void end_word() {
    if (word_ >= 2 && uppers_ && uppers_ != word_) {
      if (uppers_ == 1 && first_upper_)
        titles_ += !sentence_start_;
      else
        ++mixed_;
    }
    if (word_) sentence_start_ = false;
    word_ = uppers_ = 0;
  }
  int32_t cost_[languages] = {};
  int prev_ = space;
  int word_ = 0, uppers_ = 0, mixed_ = 0, titles_ = 0;
  bool first_upper_ = false, sentence_start_ = true;
  std::size_t chars_ = 0;
};

std::string language_name(int index, std::size_t chars) {
  return chars > 1 ? model_languages[index] : "";
}

}  // namespace

TextScore score_text(std::u32string_view text) {
  Scorer s;
  for (char32_t c : text) s.feed(classify(c));
  int language = 0;
  int32_t cost = s.finish(language);
  bool letters = std::any_of(text.begin(), text.end(), [](char32_t c) {
    CharClass k = classify(c);
    return k.letter && k.k < space;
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

const SingleByteTable* table_of(std::size_t i) {
  static const auto tables = [] {
    std::vector<const SingleByteTable*> t;
    for (const auto& name : cyrillic_charsets())
      t.push_back(detail::single_byte_table(detail::resolve(name).iconv_name, name));
    return t;
  }();
  return tables[i];
}

// ---------------------------------------------------------------------------
// Detection

// What a detection scores: the bytes with each long ASCII run cut to its two
// ends (ASCII reads the same in every candidate, only its edges tell anything),
// at most this many bytes.
constexpr std::size_t sample_limit = 64 * 1024;

struct Scan {
  std::string sample;
  std::size_t controls = 0, scanned = 0;
  bool ascii = true;
};

Scan scan(std::string_view bytes) {
  Scan s;
  s.sample.reserve(std::min(bytes.size(), sample_limit) + 8);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && s.sample.size() < sample_limit) {
    if (p[i] >= 0x80) {
      s.ascii = false;
      s.sample += static_cast<char>(p[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < n && p[j] < 0x80) {
      unsigned char b = p[j];
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F) ++s.controls;
      ++j;
    }
    if (j - i <= 3) {
      s.sample.append(bytes.data() + i, j - i);
    } else {
      s.sample += static_cast<char>(p[i]);
      s.sample += ' ';
      s.sample += static_cast<char>(p[j - 1]);
    }
    i = j;
  }
  s.scanned = i;
  for (std::size_t k = i; k < n && s.ascii; ++k) s.ascii = p[k] < 0x80;
  return s;
}

struct Utf8Check {
  std::size_t valid = 0, invalid = 0;  // multi-byte sequences; ill-formed subparts
};

Utf8Check check_utf8(std::string_view bytes) {
  Utf8Check c;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8 && utf8::ascii8(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // An end that cuts a character (the first MiB of a file) still counts as
    // valid, but only behind whole characters: alone it is a single-byte letter.
    utf8::Step s = utf8::step(p, end, false);
    if (s.code_point == utf8::need_more) {
      c.invalid += c.valid == 0;
      break;
    }
    ++(s.code_point >= 0 ? c.valid : c.invalid);
    p += s.length;
    // Plainly no UTF-8: the rest would not change what detect makes of it.
    if (c.invalid >= 64 && c.invalid > 4 * c.valid) break;
  }
  return c;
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

Scored score_single_byte(std::size_t i, std::string_view sample) {
  const SingleByteTable* t = table_of(i);
  CharClass byte_class[256];
  for (int b = 0; b < 256; ++b)
    byte_class[b] = t->dec_cp[b] < 0 ? CharClass{} : classify(t->dec_cp[b]);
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

Detection detect(std::string_view bytes) {
  Detection d;
  auto answer = [&](std::string name, double confidence) {
    d.name = std::move(name);
    d.confidence = confidence;
    d.confident = true;
    d.ranked = {{d.name, confidence, {}}};
    return d;
  };
  if (bytes.starts_with("\xEF\xBB\xBF")) return answer("UTF-8 (BOM)", 1);
  if ((bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) && bytes.size() % 2 == 0)
    return answer("UTF-16", 1);
  if (std::memchr(bytes.data(), 0, bytes.size())) {
    d.binary = true;
    return d;
  }
  Scan s = scan(bytes);
  if (s.controls * 10 > s.scanned) {
    d.binary = true;
    return d;
  }
  if (s.ascii) return answer("ASCII", 1);
  Utf8Check u = check_utf8(bytes);
  if (u.invalid == 0) return answer("UTF-8", 0.99);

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
  if (u.valid >= 4 * u.invalid) scored.push_back(score_utf8(s.sample));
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

// ---------------------------------------------------------------------------
// Repair

namespace {

// A step's two halves on code points, by the codec rules: "?" for what the
// charset cannot hold, U+FFFD for what it leaves undefined. `charset` indexes
// cyrillic_charsets(); -1 is UTF-8.
std::string encode(int charset, std::u32string_view text, std::size_t& lost) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char32_t c : text) {
    if (charset < 0) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out += '?', ++lost;
        continue;
      }
      char buf[4];
      out.append(buf, utf8::put(buf, c));
      continue;
    }
    const SingleByteTable* t = table_of(static_cast<std::size_t>(charset));
    uint16_t v = c < 0x10000 ? t->enc[c] : 0;
    if (v) {
      out += static_cast<char>(v & 0xFF);
    } else {
      out += static_cast<char>(t->question);
      // U+FFFD was a byte that the wrong charset left undefined: lost either way.
      if (c != 0xFFFD) ++lost;
    }
  }
  return out;
}

std::u32string decode(int charset, std::string_view bytes, std::size_t& bad) {
  std::u32string out;
  out.reserve(bytes.size());
  if (charset < 0) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
      utf8::Step s = utf8::step(p, end, true);
      if (s.code_point < 0) ++bad;
      out += s.code_point >= 0 ? static_cast<char32_t>(s.code_point) : U'\uFFFD';
      p += s.length;
    }
    return out;
  }
  const SingleByteTable* t = table_of(static_cast<std::size_t>(charset));
  for (unsigned char b : bytes) {
    int32_t cp = t->dec_cp[b];
    if (cp < 0) ++bad;
    out += cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
  }
  return out;
}

const std::string& charset_name(int charset) {
  static const std::string utf8 = "UTF-8";
  return charset < 0 ? utf8 : cyrillic_charsets()[static_cast<std::size_t>(charset)];
}

struct Step {
  int from, to;
};

std::size_t controls(std::u32string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') ||
           (c >= 0x7F && c <= 0x9F);
  }));
}

// Every step that could undo one wrong decoding of `text`: the text must encode
// without loss in the charset it was wrongly read with, and the bytes must be
// valid in the charset they were meant for (up to what was already lost).
std::vector<std::pair<Step, std::u32string>> steps_of(std::u32string_view text) {
  std::vector<std::pair<Step, std::u32string>> out;
  const int n = static_cast<int>(cyrillic_charsets().size());
  std::size_t replaced = static_cast<std::size_t>(std::count(text.begin(), text.end(), U'\uFFFD'));
  for (int a = -1; a < n; ++a) {
    std::size_t lost = 0;
    std::string bytes = encode(a, text, lost);
    if (lost) continue;
    for (int b = -1; b < n; ++b) {
      if (a == b) continue;
      std::size_t bad = 0;
      std::u32string result = decode(b, bytes, bad);
      if (bad > 2 * replaced || result == text) continue;
      // Text never holds control characters that it did not have before.
      if (controls(result) > controls(text)) continue;
      out.push_back({{a, b}, std::move(result)});
    }
  }
  return out;
}

// Each further step must earn its place: a chain of two that reads no better
// than one of its steps is not offered first.
constexpr double step_cost = 1.0;
// A text already in order stays as it is unless a chain reads clearly better: by
// a little, and by a nat per character that it changes (a garbled character costs
// several more than the one it hides, so a real repair clears this with ease).
constexpr double keep_margin = 3.0;
constexpr double change_cost = 1.0;

std::size_t changes(std::u32string_view a, std::u32string_view b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}
// Chains are ranked on the text's first characters, then the best are scored whole.
constexpr std::size_t rank_chars = 400;
constexpr std::size_t finalists = 6;

}  // namespace

std::vector<RepairChain> repair(std::u32string_view text, std::size_t max_chains) {
  // Cut at a space, which every candidate writes as one byte: a cut inside a
  // character's garbled form would make the right chain look lossy.
  std::u32string_view head = text;
  if (head.size() > rank_chars) {
    std::size_t cut = head.find_last_of(U" \n", rank_chars);
    head =
        head.substr(0, cut == std::u32string_view::npos || cut < rank_chars / 2 ? rank_chars : cut);
  }
  struct Draft {
    std::vector<Step> steps;
    double cost;
  };
  std::vector<Draft> drafts;
  for (auto& [first, once] : steps_of(head)) {
    drafts.push_back({{first}, score_text(once).cost + step_cost});
    for (auto& [second, twice] : steps_of(once)) {
      if (twice == head) continue;
      drafts.push_back({{first, second}, score_text(twice).cost + 2 * step_cost});
    }
  }
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const Draft& a, const Draft& b) { return a.cost < b.cost; });
  if (drafts.size() > finalists) drafts.resize(finalists);

  std::vector<RepairChain> chains;
  chains.push_back({{}, std::u32string(text), score_text(text).cost});
  for (const Draft& d : drafts) {
    RepairChain c;
    c.text = text;
    for (Step s : d.steps) {
      std::size_t lost = 0, bad = 0;
      c.text = decode(s.to, encode(s.from, c.text, lost), bad);
      c.steps.push_back({charset_name(s.from), charset_name(s.to)});
    }
    TextScore score = score_text(c.text);
    // A text without letters is no repair of anything.
    if (c.text == text || score.language.empty()) continue;
    c.cost = score.cost;
    chains.push_back(std::move(c));
  }
  // Ranked by cost, each step counted, and "no change" ahead of a chain that
  // does not read clearly better.
  auto rank = [&](const RepairChain& c) {
    return c.steps.empty() ? c.cost - keep_margin
                           : c.cost + step_cost * c.steps.size() +
                                 change_cost * static_cast<double>(changes(c.text, text));
  };
  std::stable_sort(chains.begin(), chains.end(),
                   [&](const RepairChain& a, const RepairChain& b) { return rank(a) < rank(b); });
  if (chains.size() > max_chains) chains.resize(max_chains);
  return chains;
}

}  // namespace velmora::codec
