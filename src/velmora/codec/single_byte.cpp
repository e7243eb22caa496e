#include <cerrno>
#include <map>
#include <mutex>

#include "velmora/codec/internal.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// Single-byte charsets, compiled into tables once

namespace {

using detail::HeldSequence;
using detail::Iconv;

uint32_t pack_utf8(int32_t cp) {
  char buf[4] = {};
  std::size_t len = utf8::put(buf, static_cast<uint32_t>(cp));
  uint32_t v = 0;
  std::memcpy(&v, buf, 3);
  return v | (static_cast<uint32_t>(len) << 24);
}

// Asks iconv about each byte value. A charset in which
// some byte starts a longer sequence, shifts a state, or waits for a following
// character (composing charsets) is no single-byte charset and stays with iconv.
std::unique_ptr<SingleByteTable> compile(const std::string& name, std::string_view user_name) {
  Iconv dec(std::string("UTF-32LE"), name, user_name);
  auto table = std::make_unique<SingleByteTable>();
  for (int b = 0; b < 256; ++b) {
    dec.reset();
    char in = static_cast<char>(b);
    char* src = &in;
    std::size_t left = 1;
    uint32_t out[4];
    char* dst = reinterpret_cast<char*>(out);
    std::size_t room = sizeof out;
    std::size_t r = iconv(dec.get(), &src, &left, &dst, &room);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno != EILSEQ) return nullptr;
      table->dec_cp[b] = -1;
      table->undefined += static_cast<char>(b);
    } else {
      char* before = dst;
      iconv(dec.get(), nullptr, nullptr, &dst, &room);
      if (dst != before || sizeof out - room != 4 || out[0] > 0xFFFF ||
          (out[0] >= 0xD800 && out[0] <= 0xDFFF))
        return nullptr;
      table->dec_cp[b] = static_cast<int32_t>(out[0]);
    }
    table->dec[b] = pack_utf8(table->dec_cp[b] < 0 ? 0xFFFD : table->dec_cp[b]);
    if (b < 0x80 && table->dec_cp[b] != b) table->ascii = false;
  }

  // Encoding is the inverse of decoding. Where two bytes decode to the same code
  // point, iconv says which one it writes.
  Iconv enc(name, std::string("UTF-32LE"), user_name);
  for (int b = 0; b < 256; ++b) {
    int32_t cp = table->dec_cp[b];
    if (cp < 0) continue;
    if (table->enc[cp] == 0) {
      table->enc[cp] = static_cast<uint16_t>(0x100 | b);
      continue;
    }
    enc.reset();
    uint32_t in = static_cast<uint32_t>(cp);
    char* src = reinterpret_cast<char*>(&in);
    std::size_t left = 4;
    unsigned char out[8];
    char* dst = reinterpret_cast<char*>(out);
    std::size_t room = sizeof out;
    if (iconv(enc.get(), &src, &left, &dst, &room) != static_cast<std::size_t>(-1) &&
        sizeof out - room == 1)
      table->enc[cp] = static_cast<uint16_t>(0x100 | out[0]);
  }
  table->ascii_line_ends = true;
  for (int b = 0; b < 256; ++b) {
    bool line_byte = b == 0x0A || b == 0x0D;
    bool line_char = table->dec_cp[b] == 0x0A || table->dec_cp[b] == 0x0D;
    if (line_char != line_byte || (line_byte && table->dec_cp[b] != b))
      table->ascii_line_ends = false;
  }
  if (table->enc['?']) table->question = static_cast<unsigned char>(table->enc['?'] & 0xFF);
  auto byte_for = [&](unsigned cp) {
    uint16_t v = table->enc[cp];
    return v ? static_cast<unsigned char>(v & 0xFF) : table->question;
  };
  for (unsigned prev = 0; prev < 256; ++prev) {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned char out = 0;
      if (b < 0x80)
        out = byte_for(b);
      else if (b < 0xC0 && prev >= 0xC2 && prev <= 0xDF)
        out = byte_for(((prev & 0x1F) << 6) | (b & 0x3F));
      table->enc_pair[prev << 8 | b] = out;
    }
  }
  simd::build_decode_table(table->dec_cp, table->dec, table->ascii, table->vector_dec);
  simd::build_encode_table(table->enc.get(), table->question, table->vector_enc);
  return table;
}

}  // namespace

namespace detail {

const SingleByteTable* single_byte_table(const std::string& name, std::string_view user_name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SingleByteTable>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, compile(name, user_name)).first;
  return it->second.get();
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Decoders

class SingleByteDecoder : public Decoder {
 public:
  explicit SingleByteDecoder(const SingleByteTable* table)
      : t_(table), vector_(simd::kernels(simd::active_level())) {}
  void decode(std::string_view in, Bytes& out, bool) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(3 * in.size() + 16);  // spare bytes for the packed stores
    char* const start = o;
    std::size_t vector_undefined = 0;
    if (vector_) {
      std::size_t written = 0;
      p += vector_->decode_single(t_->vector_dec, p, in.size(), reinterpret_cast<uint8_t*>(o),
                                  &written, &vector_undefined);
      o += written;
    }
    const std::size_t scalar_from = in.size() - static_cast<std::size_t>(end - p);
    const uint32_t* dec = t_->dec;
    const bool ascii = t_->ascii;
    // Runs of ASCII are copied 8 bytes at a time; everything else goes through the
    // table 8 bytes at a time too, without a branch per byte.
    while (end - p >= 8) {
      if (ascii && utf8::ascii8(p)) {
        std::memcpy(o, p, 8);
        o += 8, p += 8;
        continue;
      }
      for (int k = 0; k < 8; ++k) {
        uint32_t v = dec[p[k]];
        std::memcpy(o, &v, 4);
        o += v >> 24;
      }
      p += 8;
    }
    while (p < end) {
      uint32_t v = dec[*p++];
      std::memcpy(o, &v, 4);
      o += v >> 24;
    }
    out.commit(o - start);
    // Few charsets leave more than a byte or two undefined: a count per such byte
    // costs less than a test in the loop above.
    replaced_ += vector_undefined;
    for (char b : t_->undefined) replaced_ += count_byte(in.substr(scalar_from), b);
  }
  const SingleByteTable* single_byte() const override { return t_; }
  bool ascii_line_ends() const override { return t_->ascii_line_ends; }

 private:
  const SingleByteTable* t_;
  const simd::Kernels* vector_;
};

class StrictSingleByteDecoder : public Decoder {
 public:
  explicit StrictSingleByteDecoder(const SingleByteTable* table) : t_(table) {}
  void decode(std::string_view in, Bytes& out, bool) override {
    char* o = out.room(4 * in.size() + 4);
    char* const start = o;
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto b = static_cast<unsigned char>(in[i]);
      if (t_->dec_cp[b] < 0) {
        out.commit(o - start);
        throw IllFormed(offset_ + static_cast<long long>(i));
      }
      uint32_t v = t_->dec[b];
      std::memcpy(o, &v, 4);
      o += v >> 24;
    }
    out.commit(o - start);
    offset_ += static_cast<long long>(in.size());
  }

 private:
  const SingleByteTable* t_;
  long long offset_ = 0;
};

// ---------------------------------------------------------------------------
// Encoders

constexpr uint64_t high_bits = 0x8080808080808080ULL;

// Whether 8 bytes of UTF-8 hold only ASCII and two-byte characters (C2..DF and a
// continuation byte), given whether the byte before them was a lead byte
// (carry_in: 0x80 or 0). A lead byte in the last place is allowed; `lead` gets
// the lead bytes' high bits.
inline bool two_byte_block(uint64_t w, uint64_t carry_in, uint64_t& lead) {
  const uint64_t w1 = w << 1, w2 = w << 2;
  const uint64_t cont = w & ~w1 & high_bits;
  lead = w & w1 & high_bits;
  if (w & w1 & w2 & high_bits) return false;  // E0..FF: three- and four-byte leads
  uint64_t x = (w ^ 0xC0C0C0C0C0C0C0C0ULL) & 0xFEFEFEFEFEFEFEFEULL;
  if ((x - 0x0101010101010101ULL) & ~x & high_bits) return false;  // C0, C1: overlong
  return cont == ((lead << 8) | carry_in);
}

class SingleByteEncoder : public Encoder {
 public:
  // strict: the input is raw UTF-8 from a file, where an encoded surrogate is
  // ill-formed (three "?"), not pivot text holding a lone surrogate (one "?").
  SingleByteEncoder(const SingleByteTable* table, bool strict)
      : t_(table),
        strict_(strict),
        vector_(table->ascii ? simd::kernels(simd::active_level()) : nullptr) {}
  void encode(std::string_view in, Bytes& out, bool last) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(in.size() + held_.size() + 16);
    char* const start = o;
    const uint16_t* enc = t_->enc.get();
    const char q = static_cast<char>(t_->question);
    // Counted where a "?" is written, but for the fast loop below, which only runs
    // for charsets that keep ASCII: there a "?" out that no "?" in stands for is a
    // replacement, and the count is made once for the whole piece.
    std::size_t slow_replaced = 0;
    auto byte_of = [enc, q, &slow_replaced](int32_t cp) {
      uint16_t v = (cp >= 0 && cp < 0x10000) ? enc[cp] : 0;
      slow_replaced += v == 0;
      return v ? static_cast<char>(v & 0xFF) : q;
    };
    p = held_.resume(p, end, last, !strict_,
                     [&](int32_t cp, const unsigned char*, std::size_t) { *o++ = byte_of(cp); });
    const bool ascii = t_->ascii;
    // The common case, ASCII mixed with two-byte characters (Cyrillic), 16 bytes at
    // a time: the block is checked with word-wide bit tests, then each byte is
    // looked up together with the byte before it. Nothing waits on where the next
    // character starts, which is what makes a character-by-character loop slow.
    // A block that holds anything else is done below, one character at a time.
    const auto* const begin = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* const pair = t_->enc_pair.get();
    const unsigned char* slow_until = p;
    while (p < end) {
      if (vector_ && p >= slow_until && end - p >= 16) {
        // The vector kernel stops at a block that holds anything but ASCII and
        // two-byte characters under its four lead bytes: that block goes
        // character by character below.
        std::size_t written = 0;
        p += vector_->encode_single(t_->vector_enc, p, end - p, reinterpret_cast<uint8_t*>(o),
                                    &written, &slow_replaced);
        o += written;
        slow_until = p + 16;
        continue;
      }
      if (!vector_ && p >= slow_until && end - p >= 16) {
        uint64_t w0, w1;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        if (ascii && ((w0 | w1) & high_bits) == 0) {
          std::memcpy(o, p, 16);
          o += 16, p += 16;
          continue;
        }
        unsigned pv = p > begin ? p[-1] : 0;
        uint64_t carry = (pv - 0xC2u) <= 0x1Du ? 0x80 : 0;
        uint64_t lead0, lead1;
        bool ok =
            ascii && two_byte_block(w0, carry, lead0) && two_byte_block(w1, lead0 >> 56, lead1);
        if (ok) {
          for (int k = 0; k < 16; ++k) {
            unsigned b = p[k];
            *o = static_cast<char>(pair[pv << 8 | b]);
            o += b < 0xC0u;
            pv = b;
          }
          // A lead byte at the block's end wrote nothing; the next block starts on it.
          p += 16 - static_cast<int>(lead1 >> 63);
          continue;
        }
        slow_until = p + 16;
      }
      unsigned char b = *p;
      if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
        *o++ = byte_of(((b & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
        continue;
      }
      if (b < 0x80) {
        if (ascii && end - p >= 8 && utf8::ascii8(p)) {
          std::memcpy(o, p, 8);
          o += 8, p += 8;
          continue;
        }
        *o++ = byte_of(b);
        ++p;
        continue;
      }
      utf8::Step s = utf8::step(p, end, last, !strict_);
      if (s.code_point == utf8::need_more) {
        held_.hold(p, s.length);
      } else {
        *o++ = byte_of(s.code_point);
      }
      p += s.length;
    }
    out.commit(o - start);
    if (ascii && !vector_) {
      std::string_view written(start, o - start);
      replaced_ += count_byte(written, q) - count_byte(in, '?');
    } else {
      replaced_ += slow_replaced;
    }
  }
  const SingleByteTable* single_byte() const override { return t_; }

 private:
  const SingleByteTable* t_;
  bool strict_;
  const simd::Kernels* vector_;  // only for charsets that keep ASCII
  HeldSequence held_;
};

}  // namespace

namespace detail {

std::unique_ptr<Decoder> single_byte_decoder(const SingleByteTable* table) {
  return std::make_unique<SingleByteDecoder>(table);
}
std::unique_ptr<Decoder> strict_single_byte_decoder(const SingleByteTable* table) {
  return std::make_unique<StrictSingleByteDecoder>(table);
}
std::unique_ptr<Encoder> single_byte_encoder(const SingleByteTable* table, bool strict) {
  return std::make_unique<SingleByteEncoder>(table, strict);
}

}  // namespace detail
}  // namespace velmora::codec
