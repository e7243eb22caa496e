/*
 * Trims, measures and checks UTF-8 text one code point at a time, through a shared decoder that
 * reports a bad sequence as length 0. The scans stop at that 0, so ill-formed bytes end a run of
 * white space or the valid prefix.
 */
#include "config/text.h"

#include "config/utf8.h"

namespace velmora::text {

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Decodes the code point that starts at s[i]; returns its length, or 0 when the
// bytes there are not a well-formed sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  utf8::Step step = utf8::step(p + i, p + s.size(), true);
  if (step.code_point < 0) return 0;
  out = static_cast<char32_t>(step.code_point);
  return step.length;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Three bytes back are enough, since the highest white-space character, U+3000, takes three. For
  // C2 A0 (U+00A0), the lone A0 fails to decode, then two bytes decode to length 2 and match.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c;
    if (decode_at(s, end - len, c) == len) return is_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  char32_t c;
  while (begin < s.size()) {
    std::size_t n = decode_at(s, begin, c);
    if (n == 0 || !is_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  // When everything is white space, begin has already reached the end and the result is empty.
  while (end > begin) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::size_t indentation(std::string_view s) {
  std::size_t i = 0, count = 0;
  char32_t c;
  while (i < s.size()) {
    std::size_t n = decode_at(s, i, c);
    if (n == 0 || !is_space(c)) break;
    i += n;
    ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are 0x80 or above, so this bytewise change leaves them whole.
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::size_t valid_utf8_prefix(std::string_view s) {
  char32_t c;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = decode_at(s, i, c);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace velmora::text
