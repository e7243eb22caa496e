/*
 * Turns text from one charset into another by one of four routes, picked once at construction: a
 * 256-entry byte table, the decoder alone, the encoder alone, or decoding into a UTF-8 pivot that
 * is then encoded. Pieces must come in stream order with `last` on the final one, since a decoder
 * or encoder may hold a cut character between calls. Loss counts run on across calls and are read
 * from wherever the chosen route keeps them.
 */
#include <emmintrin.h>

#include <algorithm>

#include "velmora/codec/internal.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// Bytes

void Bytes::grow(std::size_t n) {
  // Doubling keeps repeated appends cheap: with 5000 bytes in 8192 and 4000 more asked for, 9000
  // is needed and 16384 is taken. The buffer moves, so pointers into the old one are dead.
  std::size_t want = std::max({size_ + n, capacity_ * 2, std::size_t{4096}});
  std::unique_ptr<char[]> bigger(new char[want]);
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = want;
}

namespace {

// Bytes of `s` for which `match` (on 16 at once, 0xFF where a byte matches) and
// `one` (on a byte) hold. Matches are added up per byte lane (at most 255 rounds),
// then summed across lanes: no per-block popcount, which the baseline x86-64
// lacks as an instruction.
template <typename Match, typename One>
std::size_t count_where(std::string_view s, Match match, One one) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::size_t n = 0;
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16)
      lanes = _mm_sub_epi8(lanes, match(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    // Each match took 0xFF, that is -1, from its lane, so a lane holds at most 255. The sum gives
    // two totals, one per eight lanes, each at most 2040.
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; p < end; ++p) n += one(static_cast<unsigned char>(*p));
  return n;
}

}  // namespace

std::size_t count_byte(std::string_view s, char c) {
  const __m128i want = _mm_set1_epi8(c);
  return count_where(
      s, [want](__m128i v) { return _mm_cmpeq_epi8(v, want); },
      [c](unsigned char b) { return b == static_cast<unsigned char>(c); });
}

std::size_t count_at_least(std::string_view s, unsigned char least) {
  // SSE2 has no unsigned byte compare, but max(v, floor) equals v just where v >= floor.
  const __m128i floor = _mm_set1_epi8(static_cast<char>(least));
  return count_where(
      s, [floor](__m128i v) { return _mm_cmpeq_epi8(_mm_max_epu8(v, floor), v); },
      [least](unsigned char b) { return b >= least; });
}

// ---------------------------------------------------------------------------
// Transcoder

Transcoder::Transcoder(std::unique_ptr<Decoder> decoder, std::unique_ptr<Encoder> encoder)
    : decoder_(std::move(decoder)), encoder_(std::move(encoder)) {
  const SingleByteTable* from = decoder_->single_byte();
  const SingleByteTable* to = encoder_->single_byte();
  if (from && to) {
    path_ = Path::table;
    for (int b = 0; b < 256; ++b) {
      int32_t cp = from->dec_cp[b];
      // A byte without a code point gets the target's U+FFFD if there is one, else `question`, and
      // counts as undefined only; unmappable needs a code point, so no byte is counted twice.
      uint16_t v = (cp >= 0) ? to->enc[cp] : to->enc[0xFFFD];
      table_[b] = v ? static_cast<unsigned char>(v & 0xFF) : to->question;
      undefined_[b] = cp < 0;
      unmappable_[b] = cp >= 0 && !v;
    }
  } else if (encoder_->is_utf8()) {
    path_ = Path::decode_only;  // decoders write well-formed UTF-8 without surrogates
  } else if (decoder_->is_utf8() && to) {
    path_ = Path::utf8_to_single;
    encoder_ = detail::single_byte_encoder(to, true);
  }
}

Transcoder::~Transcoder() = default;

void Transcoder::transcode(std::string_view in, Bytes& out, bool last) {
  switch (path_) {
    case Path::table: {
      char* o = out.room(in.size());
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      std::size_t undefined = 0, unmappable = 0;
      for (std::size_t i = 0, n = in.size(); i < n; ++i) {
        o[i] = static_cast<char>(table_[p[i]]);
        undefined += undefined_[p[i]];
        unmappable += unmappable_[p[i]];
      }
      table_undefined_ += undefined;
      table_unmappable_ += unmappable;
      out.commit(in.size());
      return;
    }
    case Path::decode_only:
      decoder_->decode(in, out, last);
      return;
    case Path::utf8_to_single:
      encoder_->encode(in, out, last);
      return;
    case Path::generic:
      pivot_.clear();
      decoder_->decode(in, pivot_, last);
      encoder_->encode(pivot_.view(), out, last);
      return;
  }
}

std::size_t Transcoder::undefined() const {
  return path_ == Path::table ? table_undefined_ : decoder_->replaced() + skimmed_;
}

// Counts losses without writing output, for a table-driven source going to UTF-8. On false nothing
// was counted and the caller has to transcode the piece instead. `changed` is set here but not
// cleared; once it is set, only the undefined bytes are still looked for.
bool Transcoder::skim(std::string_view in, bool& changed) {
  const SingleByteTable* t = decoder_->single_byte();
  if (path_ != Path::decode_only || !t || !t->ascii) return false;
  // ASCII reads as itself; any other byte becomes a longer sequence.
  if (!changed) {
    const char* p = in.data();
    const char* end = p + in.size();
    for (; end - p >= 16 && !changed; p += 16)
      changed = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) != 0;
    for (; p < end && !changed; ++p) changed = static_cast<unsigned char>(*p) >= 0x80;
  }
  for (char b : t->undefined) skimmed_ += count_byte(in, b);
  return true;
}

std::size_t Transcoder::unmappable() const {
  switch (path_) {
    case Path::table:
      return table_unmappable_;
    case Path::decode_only:
      return 0;
    case Path::utf8_to_single:
      return encoder_->replaced();
    case Path::generic:
      break;
  }
  // A target that cannot hold U+FFFD writes every one that the decoder put in as
  // "?"; those were counted as undefined already.
  std::size_t n = encoder_->replaced();
  // With 5 from the encoder and 2 from the decoder, 3 are unmappable; min keeps the unsigned count
  // from wrapping below zero.
  if (!encoder_->holds_replacement()) n -= std::min(n, decoder_->replaced());
  return n;
}

}  // namespace velmora::codec
