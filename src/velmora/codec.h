#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "config/error.h"

// The codec layer: charset names, and streaming decoders and encoders between
// bytes and the engine's pivot text (UTF-8, where a lone surrogate may stand as
// its 3-byte form). Decoding substitutes U+FFFD, encoding "?"; neither fails
// because of the content.
namespace velmora::codec {

// A growable byte buffer whose new room is not zero-filled: the converters write
// every byte they commit.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&&) = default;
  Bytes& operator=(Bytes&&) = default;

  // Room for n more bytes at the end; returns where they go.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view s) {
    __builtin_memcpy(room(s.size()), s.data(), s.size());
    commit(s.size());
  }
  void clear() { size_ = 0; }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t n);
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct SingleByteTable;

// Bytes of one charset to pivot text, piece by piece: a character split between
// two pieces decodes as in one piece. `last` marks the final piece (it may be empty).
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode(std::string_view in, Bytes& out, bool last) = 0;
  // The compiled table of a single-byte charset, for the transcoder's fast paths.
  virtual const SingleByteTable* single_byte() const { return nullptr; }
  // Plain UTF-8 (no BOM handling): its output is its valid input.
  virtual bool is_utf8() const { return false; }
  // Whether the bytes 0A and 0D are LF and CR wherever they stand and nothing else
  // decodes to them, so lines can be cut in the bytes (not so in UTF-16 or EBCDIC).
  virtual bool ascii_line_ends() const { return true; }
  // Bytes replaced with U+FFFD so far: ones the charset leaves undefined, or
  // ill-formed sequences.
  std::size_t replaced() const { return replaced_; }

 protected:
  std::size_t replaced_ = 0;
};

// Pivot text to bytes of one charset, piece by piece.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void encode(std::string_view in, Bytes& out, bool last) = 0;
  virtual const SingleByteTable* single_byte() const { return nullptr; }
  // Plain UTF-8 (no BOM): the decoders' output passes through unchanged.
  virtual bool is_utf8() const { return false; }
  // Characters written as "?" so far because the charset cannot hold them (lone
  // surrogates and ill-formed input included). A U+FFFD that a decoder put in for
  // an undefined byte counts here too when the charset cannot hold it.
  std::size_t replaced() const { return replaced_; }
  // Whether U+FFFD is written as itself rather than as "?".
  virtual bool holds_replacement() const { return false; }

 protected:
  std::size_t replaced_ = 0;
};

// Canonical form of a charset name: ASCII letters in lower case, every run of
// other characters than letters, digits and "." one "-", none at the ends.
std::string normalise_name(std::string_view name);

// Resolve a name (throws Error naming the encoding when it does not resolve).
// "UTF-8 (BOM)" resolves nowhere; BOM-aware UTF-8 has its own factories.
std::unique_ptr<Decoder> make_decoder(std::string_view name);
std::unique_ptr<Encoder> make_encoder(std::string_view name);
// Strict decoding, for reading a file as text: the first byte sequence that the
// charset does not define ends the decoding with IllFormed, after the text before
// it has been committed to the output. The BOM-aware form drops one leading BOM.
class IllFormed : public Error {
 public:
  explicit IllFormed(long long offset)
      : Error("недопустимая последовательность байтов по смещению " + std::to_string(offset)),
        offset(offset) {}
  const long long offset;  // of the sequence's first byte, from the start of the input
};
std::unique_ptr<Decoder> make_strict_decoder(std::string_view name);
std::unique_ptr<Decoder> make_strict_utf8_bom_decoder();

// Bytes as they are, but one EF BB BF at the very start, which is dropped: the
// byte operation that removes a BOM, whatever follows it.
std::unique_ptr<Decoder> make_bom_stripper();

// BOM-aware UTF-8: the decoder drops one EF BB BF at the very start of the input;
// the encoder writes EF BB BF with its first call, even for an empty piece.
std::unique_ptr<Decoder> make_utf8_bom_decoder();
std::unique_ptr<Encoder> make_utf8_bom_encoder();

// Bytes in one charset to bytes in another, by the same rules as a decoder
// followed by an encoder, with fast paths between single-byte charsets and UTF-8.
class Transcoder {
 public:
  Transcoder(std::unique_ptr<Decoder> decoder, std::unique_ptr<Encoder> encoder);
  ~Transcoder();
  void transcode(std::string_view in, Bytes& out, bool last);
  // What has been replaced so far: bytes that the source leaves undefined (or
  // ill-formed), and characters that the target cannot hold; each counted once.
  std::size_t undefined() const;
  std::size_t unmappable() const;
  // Counts what transcode would replace in `in`, and sets `changed` when its output
  // would differ from `in`, without writing anything: only where that costs far
  // less than transcoding (a single-byte charset that keeps ASCII, into plain
  // UTF-8). Answers false, counting nothing, for other pairs.
  bool skim(std::string_view in, bool& changed);
  Decoder& decoder() { return *decoder_; }
  Encoder& encoder() { return *encoder_; }

 private:
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<Encoder> encoder_;
  enum class Path { generic, table, decode_only, utf8_to_single };
  Path path_ = Path::generic;
  unsigned char table_[256] = {};
  // Per byte, on the table path: 1 when the source leaves it undefined, or when
  // the target cannot hold its character.
  unsigned char undefined_[256] = {}, unmappable_[256] = {};
  std::size_t table_undefined_ = 0, table_unmappable_ = 0, skimmed_ = 0;
  Bytes pivot_;
};

// Between the engine's text (code points; D800-DFFF a lone surrogate) and pivot
// text. A value above U+10FFFF becomes a byte that every encoder writes as "?".
std::string to_pivot(std::u32string_view text);

// How many bytes at the start of `s` are whole, well-formed UTF-8 characters
// (encoded surrogates are ill-formed): s.size() for valid UTF-8, otherwise where
// the first ill-formed sequence begins, or one that the end of `s` cuts. For
// detection and verdicts on large inputs: vector code where the CPU has it.
std::size_t valid_utf8_prefix(std::string_view s);

// How many bytes of `s` equal `c`; how many are `least` or above.
std::size_t count_byte(std::string_view s, char c);
std::size_t count_at_least(std::string_view s, unsigned char least);
std::u32string from_pivot(std::string_view pivot);

}  // namespace velmora::codec

#include "velmora/codec/detect.h"
