#pragma once

// The codec's vector kernels and the choice among them by CPU. The converters in
// utf8.cpp and single_byte.cpp call a kernel for the long, plain stretches of
// their input and keep their own character-by-character code for everything a
// kernel leaves: the start and end of a piece, sequences that a piece cuts,
// ill-formed input, characters a kernel does not handle. So the rules of
// substitution and what is counted live in one place, and every level writes
// what the character-by-character code writes.
//
// This header is also read by the files that are compiled for one instruction
// set each (simd_*.cpp): it must declare only plain data and functions, never
// define an inline function, so that no code built for a newer CPU can be
// picked by the linker for a caller that runs on any x86-64.

#include <cstddef>
#include <cstdint>

namespace velmora::codec::simd {

enum class Level : int { scalar, sse41, avx2, avx512 };
constexpr int level_count = 4;

// What a single-byte charset's decoding needs: the first two bytes of the UTF-8
// of each byte's character (the lead byte E0 or above for three bytes), arranged
// for 16-entry shuffles.
struct DecodeTable {
  // [half][group][index]: half 0 covers bytes 00-7F, half 1 bytes 80-FF; each
  // group of 16 holds the XOR of its entries with those of the group before
  // (see arrange() in simd.cpp).
  alignas(16) uint8_t lead[2][8][16];
  alignas(16) uint8_t cont[2][8][16];
  bool ascii;             // 00-7F decode to themselves: half 0 is never looked up
  const uint32_t* dec;    // SingleByteTable::dec, for blocks a kernel does byte by byte
  const int32_t* dec_cp;  // SingleByteTable::dec_cp: -1 for a byte the charset leaves undefined
};

// What encoding UTF-8 into a single-byte charset that keeps ASCII needs: the
// byte for each two-byte character whose lead byte is one of four, the ones
// under which the charset has the most characters (for Cyrillic D0, D1, C2,
// D2). Entry (k << 6 | c) is the byte for lead leads[k] and continuation
// 0x80 | c, or the charset's "?" when it has no such character.
struct EncodeTable {
  uint8_t leads[4];
  uint8_t question;
  alignas(16) uint8_t bytes[2][8][16];  // same arrangement as DecodeTable
};

struct Kernels {
  // Valid UTF-8 at the start of `in`: returns k such that in[0, k) is whole,
  // well-formed characters (no encoded surrogates). k may stop short of the
  // first ill-formed or cut sequence, by up to one block. When `out` is not
  // null, in[0, k) is copied there (bytes after out[k] may be written too, up
  // to out[n]).
  std::size_t (*utf8_valid)(const uint8_t* in, std::size_t n, uint8_t* out);
  // Single-byte text to UTF-8: converts whole blocks from the start of `in`,
  // returns how many bytes it read, sets `written` and adds the bytes it read
  // as U+FFFD (undefined) to `undefined`. Needs room for 3n + 16.
  std::size_t (*decode_single)(const DecodeTable& t, const uint8_t* in, std::size_t n, uint8_t* out,
                               std::size_t* written, std::size_t* undefined);
  // UTF-8 to a single-byte charset that keeps ASCII: converts from the start of
  // `in` (a character boundary) while the text is ASCII and two-byte characters
  // under the table's four lead bytes; returns how many bytes it read (always a
  // character boundary), sets `written` and adds the characters it wrote as the
  // charset's "?" because the charset lacks them to `replaced`. Needs room for
  // n + 16.
  std::size_t (*encode_single)(const EncodeTable& t, const uint8_t* in, std::size_t n, uint8_t* out,
                               std::size_t* written, std::size_t* replaced);
};

// The kernels compiled for each level (simd_sse41.cpp, simd_avx2.cpp,
// simd_avx512.cpp); only x86-64 builds have them.
extern const Kernels sse41_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

// The best level this CPU runs, found once.
Level best_level();
bool supported(Level level);
const char* level_name(Level level);
// The kernels of a level, or null for the scalar level.
const Kernels* kernels(Level level);
// The level that converters made from now on use: best_level(), unless a test
// or a benchmark pinned another that the CPU supports (false when it does not).
Level active_level();
bool pin_level(Level level);

// dec_cp and dec must outlive the table (they are SingleByteTable's).
void build_decode_table(const int32_t dec_cp[256], const uint32_t dec[256], bool ascii,
                        DecodeTable& out);
// enc: SingleByteTable::enc (0x100 | byte per BMP code point, 0 for none);
// question: the byte written for a character the charset lacks.
void build_encode_table(const uint16_t* enc, uint8_t question, EncodeTable& out);

}  // namespace velmora::codec::simd
