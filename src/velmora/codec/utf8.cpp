/*
 * Reads, writes and checks UTF-8 that arrives in pieces. Decoders turn source bytes into the UTF-8
 * pivot and the encoder turns the pivot into output; a character cut by the end of a piece is held
 * for the next call, so one object serves one stream and `last` must mark its end. Fast paths copy
 * valid runs whole, while utf8::step judges the rest one by one. For ill-formed input the lenient
 * decoder writes U+FFFD, the encoder "?", and the strict decoder throws.
 */
#include <algorithm>

#include "velmora/codec/internal.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// UTF-8, ours: exact substitution and BOM rules, and the hot path

namespace {

using detail::HeldSequence;

// Where the vector kernel stopped, the characters of its next block (which
// holds what stopped it) are taken one by one before it is asked again.
constexpr std::ptrdiff_t kernel_block = 64;

class Utf8Decoder : public Decoder {
 public:
  Utf8Decoder() : vector_(simd::kernels(simd::active_level())) {}
  void decode(std::string_view in, Bytes& out, bool last) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    // The worst case is three bytes of U+FFFD for each ill-formed input byte, so the code below
    // writes through `o` without checking for space again.
    char* o = out.room(3 * (in.size() + held_n_) + 8);
    char* const start = o;
    if (held_n_) {
      unsigned char tmp[8];
      std::memcpy(tmp, held_, held_n_);
      std::size_t take = std::min<std::size_t>(in.size(), 4 - held_n_);
      std::memcpy(tmp + held_n_, p, take);
      utf8::Step s = utf8::step(tmp, tmp + held_n_ + take, last);
      if (s.code_point == utf8::need_more) {
        std::memcpy(held_, tmp, held_n_ + take);
        held_n_ += take;
        return;
      }
      if (s.code_point >= 0) {
        std::memcpy(o, tmp, s.length);
        o += s.length;
      } else {
        std::memcpy(o, utf8::replacement, 3);
        o += 3;
        ++replaced_;
      }
      // The step covers at least the held bytes, and only what it took from this piece is skipped.
      // Held E2 82 with AC next gives length 3 and skips one byte; with 41 next the ill-formed
      // part has length 2, so 41 stays to be read afresh.
      p += s.length - held_n_;
      held_n_ = 0;
    }
    const unsigned char* retry = p;
    while (p < end) {
      if (vector_ && p >= retry && end - p >= kernel_block) {
        std::size_t n = vector_->utf8_valid(p, end - p, reinterpret_cast<uint8_t*>(o));
        p += n, o += n;
        // The kernel may return 0, so without this mark the loop would call it again at the same
        // place for ever.
        retry = p + kernel_block;
        continue;
      }
      if (end - p >= 8 && utf8::ascii8(p)) {
        std::memcpy(o, p, 8);
        o += 8, p += 8;
        continue;
      }
      if (*p < 0x80) {
        *o++ = static_cast<char>(*p++);
        continue;
      }
      utf8::Step s = utf8::step(p, end, last);
      if (s.code_point >= 0) {
        std::memcpy(o, p, s.length);
        o += s.length;
      } else if (s.code_point == utf8::ill_formed) {
        std::memcpy(o, utf8::replacement, 3);
        o += 3;
        ++replaced_;
      } else {
        std::memcpy(held_, p, s.length);
        held_n_ = s.length;
      }
      p += s.length;
    }
    out.commit(o - start);
  }
  bool is_utf8() const override { return true; }

 private:
  const simd::Kernels* vector_;
  unsigned char held_[4];
  std::size_t held_n_ = 0;
};

class Utf8BomDecoder : public Decoder {
 public:
  void decode(std::string_view in, Bytes& out, bool last) override {
    decode_inner(in, out, last);
    // The inner decoder does the counting; its running total is copied, not added, since it
    // already covers earlier calls.
    replaced_ = inner_.replaced();
  }

 private:
  void decode_inner(std::string_view in, Bytes& out, bool last) {
    if (started_) return inner_.decode(in, out, last);
    // A first piece of three bytes or more settles the BOM without a copy; shorter ones gather in
    // `pending_`. EF, then BB BF 41, gather to four bytes, of which only 41 is passed on.
    if (pending_.empty() && in.size() >= 3) {
      started_ = true;
      if (in.starts_with(bom_)) in.remove_prefix(3);
      return inner_.decode(in, out, last);
    }
    pending_.append(in);
    bool prefix = pending_.size() < 3 && bom_.starts_with(pending_);
    if (prefix && !last) return;  // a BOM may still be completing
    started_ = true;
    std::string_view rest = pending_;
    if (rest.starts_with(bom_)) rest.remove_prefix(3);
    inner_.decode(rest, out, last);
    // `rest` points into `pending_`, so this has to wait until the inner decoder has read it.
    pending_.clear();
  }

  static constexpr std::string_view bom_ = "\xEF\xBB\xBF";
  Utf8Decoder inner_;
  bool started_ = false;
  std::string pending_;
};

// Strict decoders. They are off the hot path (one file opened into the text
// tab), so they favour plain code over the table tricks above.

class StrictUtf8Decoder : public Decoder {
 public:
  explicit StrictUtf8Decoder(bool bom_aware) : bom_pending_(bom_aware) {}
  // Passes on well-formed bytes only and throws at the first error, after handing over what came
  // before it. `offset_` counts the stream bytes already dealt with, a BOM included, so the
  // reported position holds for the whole stream and not just this piece.
  void decode(std::string_view in, Bytes& out, bool last) override {
    held_.append(in);
    std::string_view rest = held_;
    if (bom_pending_) {
      constexpr std::string_view bom = "\xEF\xBB\xBF";
      if (rest.size() < 3 && bom.starts_with(rest) && !last) return;  // may still complete
      bom_pending_ = false;
      if (rest.starts_with(bom)) rest.remove_prefix(3), offset_ += 3;
    }
    auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const auto* end = p + rest.size();
    const auto* from = p;
    while (p < end) {
      utf8::Step s = utf8::step(p, end, last);
      if (s.code_point == utf8::need_more) break;
      if (s.code_point == utf8::ill_formed) {
        out.append(std::string_view(reinterpret_cast<const char*>(from), p - from));
        throw IllFormed(offset_ + (p - from));
      }
      p += s.length;
    }
    out.append(std::string_view(reinterpret_cast<const char*>(from), p - from));
    offset_ += p - from;
    // Keeps only the cut character, dropping a skipped BOM too. EF BB BF 41 C3 leaves C3 with
    // `offset_` at 4, so if the next byte does not complete it, the error is reported at 4.
    held_.erase(0, held_.size() - (end - p));
  }

 private:
  bool bom_pending_;
  long long offset_ = 0;
  std::string held_;
};

class Utf8Encoder : public Encoder {
 public:
  explicit Utf8Encoder(bool bom) : bom_(bom), vector_(simd::kernels(simd::active_level())) {}
  void encode(std::string_view in, Bytes& out, bool last) override {
    // The BOM goes out on the first call even if the piece is empty. It is appended before room()
    // is asked for, as an append may move the buffer.
    if (bom_) {
      out.append("\xEF\xBB\xBF");
      bom_ = false;
    }
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(in.size() + held_.size() + 8);
    char* const start = o;
    auto put = [this](char* to, int32_t cp, const unsigned char* bytes, std::size_t len) {
      if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *to = '?';
        ++replaced_;
        return std::size_t{1};
      }
      std::memcpy(to, bytes, len);
      return len;
    };
    p = held_.resume(p, end, last, true, [&](int32_t cp, const unsigned char* b, std::size_t n) {
      o += put(o, cp, b, n);
    });
    // Lone surrogates stop the kernel like ill-formed input: "?" is written below.
    const unsigned char* retry = p;
    while (p < end) {
      if (vector_ && p >= retry && end - p >= kernel_block) {
        std::size_t n = vector_->utf8_valid(p, end - p, reinterpret_cast<uint8_t*>(o));
        p += n, o += n;
        retry = p + kernel_block;
        continue;
      }
      if (end - p >= 8 && utf8::ascii8(p)) {
        std::memcpy(o, p, 8);
        o += 8, p += 8;
        continue;
      }
      // The last argument lets a surrogate through as one character, so ED A0 80 gives a single
      // "?".
      utf8::Step s = utf8::step(p, end, last, true);
      if (s.code_point == utf8::need_more) {
        held_.hold(p, s.length);
      } else {
        o += put(o, s.code_point, p, s.length);
      }
      p += s.length;
    }
    out.commit(o - start);
  }
  bool is_utf8() const override { return !bom_encoder_; }
  bool holds_replacement() const override { return true; }

 private:
  bool bom_;
  // Remembers the choice after `bom_` is cleared, and must stay declared below it, as members are
  // initialised in that order. With is_utf8() false, Transcoder does not bypass this encoder and
  // lose the BOM.
  const bool bom_encoder_ = bom_;
  const simd::Kernels* vector_;
  HeldSequence held_;
};

// The bytes as they are, a leading BOM dropped: removing a BOM must not touch
// what follows it, whatever that is.
class BomStripper : public Decoder {
 public:
  void decode(std::string_view in, Bytes& out, bool last) override {
    if (started_) return out.append(in);
    pending_.append(in);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (pending_.size() < 3 && bom.starts_with(pending_) && !last) return;
    started_ = true;
    std::string_view rest = pending_;
    if (rest.starts_with(bom)) rest.remove_prefix(3);
    out.append(rest);
    pending_.clear();
  }

 private:
  bool started_ = false;
  std::string pending_;
};

}  // namespace

// Paired with a plain UTF-8 encoder, this runs alone in Transcoder, so even ill-formed bytes come
// out as they went in.
std::unique_ptr<Decoder> make_bom_stripper() {
  return std::make_unique<BomStripper>();
}

namespace detail {

std::unique_ptr<Decoder> utf8_decoder() {
  return std::make_unique<Utf8Decoder>();
}
std::unique_ptr<Encoder> utf8_encoder() {
  return std::make_unique<Utf8Encoder>(false);
}
std::unique_ptr<Decoder> strict_utf8_decoder() {
  return std::make_unique<StrictUtf8Decoder>(false);
}

}  // namespace detail

std::unique_ptr<Decoder> make_strict_utf8_bom_decoder() {
  return std::make_unique<StrictUtf8Decoder>(true);
}

std::unique_ptr<Decoder> make_utf8_bom_decoder() {
  return std::make_unique<Utf8BomDecoder>();
}
std::unique_ptr<Encoder> make_utf8_bom_encoder() {
  return std::make_unique<Utf8Encoder>(true);
}

std::size_t valid_utf8_prefix(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const begin = p;
  const auto* end = p + s.size();
  // Without an output pointer the kernel only checks. The loop below goes on from where it
  // stopped, or does all the work if there is no kernel.
  if (const simd::Kernels* k = simd::kernels(simd::active_level()))
    p += k->utf8_valid(p, s.size(), nullptr);
  while (p < end) {
    if (end - p >= 8 && utf8::ascii8(p)) {
      p += 8;
      continue;
    }
    utf8::Step step = utf8::step(p, end, false);
    // A character cut by the end stops the count just as an error does: 41 C3 gives 1.
    if (step.code_point < 0) break;
    p += step.length;
  }
  return static_cast<std::size_t>(p - begin);
}

// ---------------------------------------------------------------------------
// Engine text <-> pivot

std::string to_pivot(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  char buf[4];
  for (char32_t c : text) {
    if (c > 0x10FFFF) {
      out += '\xFF';  // ill-formed: every encoder writes one "?"
      continue;
    }
    out.append(buf, utf8::put(buf, c));
  }
  return out;
}

std::u32string from_pivot(std::string_view pivot) {
  std::u32string out;
  out.reserve(pivot.size());
  auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  const auto* end = p + pivot.size();
  while (p < end) {
    // With `last` set nothing is held back, and surrogates come through as they are. E2 82 AC FF
    // gives U+20AC and U+FFFD.
    utf8::Step s = utf8::step(p, end, true, true);
    out += s.code_point >= 0 ? static_cast<char32_t>(s.code_point) : U'\uFFFD';
    p += s.length;
  }
  return out;
}

}  // namespace velmora::codec
