#pragma once

#include <cstddef>
#include <cstdint>

// UTF-8 scanning shared by the decoders and encoders. The engine's pivot text is
// UTF-8 in which a lone surrogate (from the UI's UTF-16) may stand as its 3-byte
// form; decoders never produce one.
namespace velmora::utf8 {

enum : int32_t {
  ill_formed = -1,  // one maximal subpart of an ill-formed sequence
  need_more = -2,   // the input ends inside a sequence that may still complete
};

struct Step {
  int32_t code_point;  // or ill_formed / need_more
  std::size_t length;  // bytes consumed (for need_more: bytes available)
};

// Reads one character at p (p < end). With allow_surrogates, ED A0..BF xx reads
// as a surrogate code point; otherwise it is ill-formed, as the Unicode Standard
// says. At the end of the input an incomplete but so far valid sequence gives
// need_more unless `last`, when it is one maximal subpart.
inline Step step(const unsigned char* p, const unsigned char* end, bool last,
                 bool allow_surrogates = false) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {ill_formed, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (p + k >= end) {
      if (last) return {ill_formed, k};
      return {need_more, k};
    }
    unsigned char t = p[k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return {ill_formed, k};
    cp = (cp << 6) | (t & 0x3F);
  }
  return {cp, len};
}

// Writes the UTF-8 form of a code point (surrogates included, as 3 bytes);
// returns its length.
inline std::size_t put(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Whether the 8 bytes at p are all ASCII.
inline bool ascii8(const unsigned char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return (v & 0x8080808080808080ULL) == 0;
}

}  // namespace velmora::utf8
