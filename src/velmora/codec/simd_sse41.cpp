// The kernels for SSE4.1 (16-byte vectors). Compiled with -msse4.1 alone; run
// only where the CPU has it (simd.cpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/codec/simd.h"

namespace velmora::codec::simd {
namespace {

// The same set of operations as at the wider levels, on a single 16-byte block. No lanes exist
// here, so bcast is a plain load and prev needs no permutation.
struct V {
  using v = __m128i;
  static constexpr int W = 16;
  static v load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint8_t* p, v x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
  static v zero() { return _mm_setzero_si128(); }
  static v set1(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static v bcast(const uint8_t* table) { return load(table); }
  static v and_(v a, v b) { return _mm_and_si128(a, b); }
  static v or_(v a, v b) { return _mm_or_si128(a, b); }
  static v xor_(v a, v b) { return _mm_xor_si128(a, b); }
  static v sub(v a, v b) { return _mm_sub_epi8(a, b); }
  static v subs(v a, v b) { return _mm_subs_epu8(a, b); }
  static v max(v a, v b) { return _mm_max_epu8(a, b); }
  static v eq(v a, v b) { return _mm_cmpeq_epi8(a, b); }
  template <int N>
  static v srl16(v a) {
    return _mm_srli_epi16(a, N);
  }
  // An index byte with its top bit set gives 0; otherwise its low four bits choose the entry.
  static v shuffle(v table, v index) { return _mm_shuffle_epi8(table, index); }
  // Takes b where the top bit of the mask byte is set, else a. This and the test in any() need
  // SSE4.1; the other operations need SSSE3 at most.
  static v blend(v a, v b, v m) { return _mm_blendv_epi8(a, b, m); }
  static v unpacklo(v a, v b) { return _mm_unpacklo_epi8(a, b); }
  static v unpackhi(v a, v b) { return _mm_unpackhi_epi8(a, b); }
  static uint64_t mask(v a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
  static bool any(v a) { return !_mm_testz_si128(a, a); }
  // There is just one block, so K is ignored; 0 is its only meaningful value.
  template <int K>
  static __m128i block(v x) {
    return x;
  }
  template <int N>
  static v prev(v cur, v before) {
    // For N = 2 the result is before[14], before[15], then cur[0] to cur[13].
    return _mm_alignr_epi8(cur, before, 16 - N);
  }
};

}  // namespace
}  // namespace velmora::codec::simd

#include "velmora/codec/simd_kernels.inc"

namespace velmora::codec::simd {
// The extern declaration in simd.h gives this constant external linkage; without it, a
// namespace-scope const would be local to the file.
const Kernels sse41_kernels = level_kernels;
}  // namespace velmora::codec::simd
