// The kernels for AVX2 (32-byte vectors). Compiled with -mavx2 -mbmi2
// -mpopcnt; run only where the CPU has them (simd.cpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/codec/simd.h"

namespace velmora::codec::simd {
namespace {

// The vector operations for the shared kernel code, which is included below and so must come after
// this type. The unnamed namespace keeps it apart from the V of the other levels.
struct V {
  using v = __m256i;
  static constexpr int W = 32;
  static v load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(uint8_t* p, v x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
  static v zero() { return _mm256_setzero_si256(); }
  static v set1(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  // Both 16-byte lanes get the table, because shuffle looks up each lane in its own half.
  static v bcast(const uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
  }
  static v and_(v a, v b) { return _mm256_and_si256(a, b); }
  static v or_(v a, v b) { return _mm256_or_si256(a, b); }
  static v xor_(v a, v b) { return _mm256_xor_si256(a, b); }
  static v sub(v a, v b) { return _mm256_sub_epi8(a, b); }
  // Saturates at zero: 5 - 9 gives 0, where sub wraps to 252.
  static v subs(v a, v b) { return _mm256_subs_epu8(a, b); }
  static v max(v a, v b) { return _mm256_max_epu8(a, b); }
  static v eq(v a, v b) { return _mm256_cmpeq_epi8(a, b); }
  // Shifts 16-bit units, so bits of the upper byte enter the lower one: 0x1234 by 4 gives 0x0123.
  // Mask the result for a per-byte shift.
  template <int N>
  static v srl16(v a) {
    return _mm256_srli_epi16(a, N);
  }
  static v shuffle(v table, v index) { return _mm256_shuffle_epi8(table, index); }
  static v blend(v a, v b, v m) { return _mm256_blendv_epi8(a, b, m); }
  // Interleaves within each lane: the result draws on bytes 0-7 and 16-23 of both inputs.
  static v unpacklo(v a, v b) { return _mm256_unpacklo_epi8(a, b); }
  static v unpackhi(v a, v b) { return _mm256_unpackhi_epi8(a, b); }
  // The cast stops a set bit 31 from being sign-extended into the upper half.
  static uint64_t mask(v a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
  static bool any(v a) { return !_mm256_testz_si256(a, a); }
  template <int K>
  static __m128i block(v x) {
    return K == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, K);
  }
  // [before's upper block, cur's lower block] supplies the bytes that cross
  // from one block into the next.
  template <int N>
  static v prev(v cur, v before) {
    // alignr works per lane. For N = 1, byte 0 becomes before[31] and byte 16 becomes cur[15].
    return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(before, cur, 0x21), 16 - N);
  }
};

}  // namespace
}  // namespace velmora::codec::simd

#include "velmora/codec/simd_kernels.inc"

namespace velmora::codec::simd {
const Kernels avx2_kernels = level_kernels;
}  // namespace velmora::codec::simd
