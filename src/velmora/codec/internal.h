#pragma once

// What the codec layer's files share among themselves; the rest of the engine
// sees codec.h only.

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/utf8.h"
#include "velmora/codec.h"
#include "velmora/codec/simd.h"

namespace velmora::codec {

struct SingleByteTable {
  // UTF-8 of each byte value in the low 3 bytes, its length in the top byte.
  uint32_t dec[256];
  int32_t dec_cp[256];  // -1: the charset leaves the byte undefined
  bool ascii = true;    // 0x00-0x7F decode to themselves
  // LF and CR are the bytes 0A and 0D, and nothing else decodes to them.
  bool ascii_line_ends = true;
  // Byte for each BMP code point: 0x100 | byte, or 0 when it has none.
  std::unique_ptr<uint16_t[]> enc{new uint16_t[0x10000]()};
  unsigned char question = '?';
  // The bytes that the charset leaves undefined (decoded as U+FFFD).
  std::string undefined;
  // The byte written for a byte of UTF-8 text, indexed by the byte before it and
  // itself: an ASCII byte, or the continuation byte that ends a two-byte character
  // (a lead byte writes nothing). Only meaningful for checked input.
  std::unique_ptr<unsigned char[]> enc_pair{new unsigned char[0x10000]};
  // The same tables arranged for the vector kernels.
  simd::DecodeTable vector_dec;
  simd::EncodeTable vector_enc;
};

namespace detail {

[[noreturn]] void unknown(std::string_view name);

struct Resolved {
  bool utf8 = false;
  std::string iconv_name;  // glibc's spelling, only ever from the index
};

Resolved resolve(std::string_view name);

class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from, std::string_view user_name)
      : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) unknown(user_name);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// nullptr when the charset is not single-byte.
const SingleByteTable* single_byte_table(const std::string& name, std::string_view user_name);

// Shared by the UTF-8 and single-byte encoders: keeps a sequence that the end of
// a piece cut, and hands every character of the input to `put`.
class HeldSequence {
 public:
  template <typename Put>
  const unsigned char* resume(const unsigned char* p, const unsigned char* end, bool last,
                              bool allow_surrogates, Put put) {
    if (!n_) return p;
    unsigned char tmp[8];
    std::memcpy(tmp, held_, n_);
    std::size_t take = std::min<std::size_t>(end - p, 4 - n_);
    std::memcpy(tmp + n_, p, take);
    utf8::Step s = utf8::step(tmp, tmp + n_ + take, last, allow_surrogates);
    if (s.code_point == utf8::need_more) {
      std::memcpy(held_, tmp, n_ + take);
      n_ += take;
      return end;
    }
    put(s.code_point, tmp, s.length);
    p += s.length - n_;
    n_ = 0;
    return p;
  }
  void hold(const unsigned char* p, std::size_t n) {
    std::memcpy(held_, p, n);
    n_ = n;
  }
  std::size_t size() const { return n_; }

 private:
  unsigned char held_[4];
  std::size_t n_ = 0;
};

// The converters behind the factories, one family per file.
std::unique_ptr<Decoder> utf8_decoder();
std::unique_ptr<Encoder> utf8_encoder();
std::unique_ptr<Decoder> strict_utf8_decoder();
std::unique_ptr<Decoder> single_byte_decoder(const SingleByteTable* table);
std::unique_ptr<Decoder> strict_single_byte_decoder(const SingleByteTable* table);
// strict: the input is raw UTF-8 from a file, where an encoded surrogate is
// ill-formed (three "?"), not pivot text holding a lone surrogate (one "?").
std::unique_ptr<Encoder> single_byte_encoder(const SingleByteTable* table, bool strict);
std::unique_ptr<Decoder> iconv_decoder(const std::string& name, std::string_view user_name);
std::unique_ptr<Decoder> strict_iconv_decoder(const std::string& name, std::string_view user_name);
std::unique_ptr<Encoder> iconv_encoder(const std::string& name, std::string_view user_name);

}  // namespace detail
}  // namespace velmora::codec
