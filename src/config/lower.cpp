/*
 * Lower-cases UTF-8 text in two passes: the first splits the input into code points, kept beside
 * the exact bytes each came from, and the second maps them and writes UTF-8 again. Ill-formed
 * bytes travel as a marker and are copied back from the saved bytes. The table of multi-character
 * results is searched before the single one, while a capital sigma skips both because its form
 * depends on its neighbours.
 */
#include "config/lower.h"

#include <algorithm>
#include <vector>

#include "config/lower_table.h"
#include "config/utf8.h"

namespace velmora::text {

namespace {

namespace table = lower_table;

constexpr char32_t capital_sigma = 0x3A3, small_sigma = 0x3C3, final_sigma = 0x3C2;
constexpr char32_t not_a_character = 0xFFFFFFFF;  // an ill-formed byte

// The search finds the first range that starts after c, so only the range before it can hold c;
// this needs sorted ranges that do not overlap.
bool in(const table::Range* ranges, std::size_t count, char32_t c) {
  const table::Range* end = ranges + count;
  auto it = std::upper_bound(ranges, end, c,
                             [](char32_t v, const table::Range& r) { return v < r.first; });
  return it != ranges && c <= (it - 1)->last;
}

bool cased(char32_t c) {
  return in(table::cased, table::cased_count, c);
}
bool case_ignorable(char32_t c) {
  return in(table::case_ignorable, table::case_ignorable_count, c);
}

// A capital sigma is final when a cased letter comes before it and none after
// it, looking past case-ignorable characters on both sides.
bool is_final(const std::vector<char32_t>& text, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && case_ignorable(text[j - 1])) --j;
  // A sigma with no letter before it, such as one standing alone, takes the ordinary small form.
  if (j == 0 || !cased(text[j - 1])) return false;
  j = i + 1;
  while (j < text.size() && case_ignorable(text[j])) ++j;
  return j == text.size() || !cased(text[j]);
}

void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, utf8::put(buf, c));
}

void append_lower(std::string& out, char32_t c) {
  const table::Multi* mend = table::multi + table::multi_count;
  auto m = std::lower_bound(table::multi, mend, c,
                            [](const table::Multi& e, char32_t v) { return e.from < v; });
  if (m != mend && m->from == c) {
    for (char32_t t : m->to) {
      if (t != 0) append(out, t);
    }
    return;
  }
  const table::Single* send = table::single + table::single_count;
  auto s = std::lower_bound(table::single, send, c,
                            [](const table::Single& e, char32_t v) { return e.from < v; });
  append(out, s != send && s->from == c ? s->to : c);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  // Decoded first, since a sigma's form depends on what follows it.
  std::vector<char32_t> text;
  std::vector<std::string_view> raw;
  text.reserve(s.size());
  raw.reserve(s.size());
  while (p < end) {
    // With `last` set, a sequence cut off by the end reads as ill-formed, so each step consumes at
    // least one byte. A lone surrogate such as ED A0 80 comes back as one 3-byte item, which the
    // range check then turns into the marker.
    utf8::Step step = utf8::step(p, end, true, true);
    bool good = step.code_point >= 0 && (step.code_point < 0xD800 || step.code_point > 0xDFFF);
    text.push_back(good ? static_cast<char32_t>(step.code_point) : not_a_character);
    raw.emplace_back(reinterpret_cast<const char*>(p), step.length);
    p += step.length;
  }
  std::string out;
  // Only a first estimate: U+0130 takes two bytes and its lower-case form three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == not_a_character) {
      out.append(raw[i]);
    } else if (c == capital_sigma) {
      append(out, is_final(text, i) ? final_sigma : small_sigma);
    } else {
      append_lower(out, c);
    }
  }
  return out;
}

}  // namespace velmora::text
