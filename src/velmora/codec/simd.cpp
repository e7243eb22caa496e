#include "velmora/codec/simd.h"

#include <algorithm>
#include <atomic>

namespace velmora::codec::simd {

namespace {

#if defined(__x86_64__)
constexpr bool x86 = true;
#else
constexpr bool x86 = false;
#endif

Level detect() {
  if constexpr (x86) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The kernels of a level are compiled with these extensions and no others
    // (CMakeLists.txt); the compiler's checks include the operating system's
    // support for the wider registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt"))
      return Level::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("popcnt"))
      return Level::avx2;
    if (__builtin_cpu_supports("sse4.1")) return Level::sse41;
#endif
  }
  return Level::scalar;
}

std::atomic<int> pinned{-1};

// Lays out a 256-entry byte table for the kernels' 16-entry shuffles: each half
// of 128 entries in 8 groups, every group XORed with the one before it. A
// kernel looks up index y (0-127) in group g at y - 16g, which the shuffle
// answers with 0 for the groups above y's own; the XOR of the rest telescopes
// to y's entry.
void arrange(const uint8_t (&table)[256], uint8_t (&out)[2][8][16]) {
  for (int half = 0; half < 2; ++half)
    for (int g = 0; g < 8; ++g)
      for (int j = 0; j < 16; ++j) {
        int at = half * 128 + g * 16 + j;
        out[half][g][j] = table[at] ^ (g ? table[at - 16] : 0);
      }
}

}  // namespace

Level best_level() {
  static const Level best = detect();
  return best;
}

bool supported(Level level) {
  return static_cast<int>(level) <= static_cast<int>(best_level());
}

const char* level_name(Level level) {
  switch (level) {
    case Level::scalar:
      return "scalar";
    case Level::sse41:
      return "sse4.1";
    case Level::avx2:
      return "avx2";
    case Level::avx512:
      return "avx512";
  }
  return "?";
}

const Kernels* kernels(Level level) {
#if defined(__x86_64__)
  switch (level) {
    case Level::scalar:
      return nullptr;
    case Level::sse41:
      return &sse41_kernels;
    case Level::avx2:
      return &avx2_kernels;
    case Level::avx512:
      return &avx512_kernels;
  }
#endif
  (void)level;
  return nullptr;
}

Level active_level() {
  int p = pinned.load(std::memory_order_relaxed);
  return p < 0 ? best_level() : static_cast<Level>(p);
}

bool pin_level(Level level) {
  if (!supported(level)) return false;
  pinned.store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

void build_decode_table(const int32_t dec_cp[256], const uint32_t dec[256], bool ascii,
                        DecodeTable& out) {
  uint8_t lead[256], cont[256];
  for (int b = 0; b < 256; ++b) {
    lead[b] = static_cast<uint8_t>(dec[b] & 0xFF);
    cont[b] = static_cast<uint8_t>(dec[b] >> 8 & 0xFF);
  }
  arrange(lead, out.lead);
  arrange(cont, out.cont);
  out.ascii = ascii;
  out.dec = dec;
  out.dec_cp = dec_cp;
}

void build_encode_table(const uint16_t* enc, uint8_t question, EncodeTable& out) {
  // Lead bytes C2-DF by how many characters under them the charset holds.
  struct Count {
    int lead, held;
  } counts[30];
  for (int l = 0xC2; l <= 0xDF; ++l) {
    int held = 0;
    for (int c = 0; c < 64; ++c) held += enc[((l & 0x1F) << 6) | c] != 0;
    counts[l - 0xC2] = {l, held};
  }
  std::stable_sort(std::begin(counts), std::end(counts),
                   [](const Count& a, const Count& b) { return a.held > b.held; });
  uint8_t bytes[256];
  out.question = question;
  for (int k = 0; k < 4; ++k) {
    out.leads[k] = static_cast<uint8_t>(counts[k].lead);
    for (int c = 0; c < 64; ++c) {
      uint16_t v = enc[((counts[k].lead & 0x1F) << 6) | c];
      bytes[k << 6 | c] = v ? static_cast<uint8_t>(v & 0xFF) : question;
    }
  }
  arrange(bytes, out.bytes);
}

}  // namespace velmora::codec::simd
