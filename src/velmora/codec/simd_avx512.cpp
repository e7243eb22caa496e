// The kernels for AVX-512 (64-byte vectors, AVX512F and AVX512BW). Compiled
// with -mavx512f -mavx512bw -mavx2 -mbmi2 -mpopcnt; run only where the CPU has
// them (simd.cpp).
// GCC 12's own AVX-512 header trips its uninitialised-value warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velmora/codec/simd.h"

namespace velmora::codec::simd {
namespace {

struct V {
  using v = __m512i;
  static constexpr int W = 64;
  static v load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, v x) { _mm512_storeu_si512(p, x); }
  static v zero() { return _mm512_setzero_si512(); }
  static v set1(uint8_t b) { return _mm512_set1_epi8(static_cast<char>(b)); }
  static v bcast(const uint8_t* table) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
  }
  static v and_(v a, v b) { return _mm512_and_si512(a, b); }
  static v or_(v a, v b) { return _mm512_or_si512(a, b); }
  static v xor_(v a, v b) { return _mm512_xor_si512(a, b); }
  static v sub(v a, v b) { return _mm512_sub_epi8(a, b); }
  static v subs(v a, v b) { return _mm512_subs_epu8(a, b); }
  static v max(v a, v b) { return _mm512_max_epu8(a, b); }
  static v eq(v a, v b) { return _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(a, b)); }
  template <int N>
  static v srl16(v a) {
    return _mm512_srli_epi16(a, N);
  }
  static v shuffle(v table, v index) { return _mm512_shuffle_epi8(table, index); }
  static v blend(v a, v b, v m) { return _mm512_mask_blend_epi8(_mm512_movepi8_mask(m), a, b); }
  static v unpacklo(v a, v b) { return _mm512_unpacklo_epi8(a, b); }
  static v unpackhi(v a, v b) { return _mm512_unpackhi_epi8(a, b); }
  static uint64_t mask(v a) { return _mm512_movepi8_mask(a); }
  static bool any(v a) { return _mm512_test_epi64_mask(a, a) != 0; }
  template <int K>
  static __m128i block(v x) {
    return _mm512_extracti32x4_epi32(x, K);
  }
  // [before's last block, cur's blocks 0-2] supplies the bytes that cross from
  // one block into the next.
  template <int N>
  static v prev(v cur, v before) {
    return _mm512_alignr_epi8(cur, _mm512_alignr_epi64(cur, before, 6), 16 - N);
  }
};

}  // namespace
}  // namespace velmora::codec::simd

#include "velmora/codec/simd_kernels.inc"

namespace velmora::codec::simd {
const Kernels avx512_kernels = level_kernels;
}  // namespace velmora::codec::simd
