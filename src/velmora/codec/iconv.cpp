#include <cerrno>

#include "velmora/codec/internal.h"

namespace velmora::codec {

namespace {

using detail::Iconv;

// Feeds the bytes held from the last piece and then `in` through iconv. Where
// iconv stops short, `stuck(src, left)` writes a substitute and answers how many
// bytes to skip, or 0 to hold the rest for the next piece. The last piece also
// flushes iconv's shift state.
template <typename Stuck>
void pump(Iconv& cd, std::string& held, std::string_view in, Bytes& out, bool last, Stuck stuck) {
  std::string joined;
  if (!held.empty()) {
    joined = held + std::string(in);
    held.clear();
    in = joined;
  }
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    std::size_t want = left * 4 + 64;
    char* dst = out.room(want);
    std::size_t room = want;
    std::size_t r = iconv(cd.get(), &src, &left, &dst, &room);
    out.commit(want - room);
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    std::size_t skip = stuck(src, left);
    if (skip == 0) {
      held.assign(src, left);
      return;
    }
    src += skip, left -= skip;
  }
  if (last) {
    std::size_t want = 64;
    char* dst = out.room(want);
    std::size_t room = want;
    iconv(cd.get(), nullptr, nullptr, &dst, &room);
    out.commit(want - room);
  }
}

// ---------------------------------------------------------------------------
// Decoders

// Multi-byte and stateful charsets: iconv, one U+FFFD per invalid byte.
class IconvDecoder : public Decoder {
 public:
  IconvDecoder(const std::string& name, std::string_view user_name)
      : cd_(std::string("UTF-8"), name, user_name) {
    Iconv probe(std::string("UTF-8"), name, user_name);
    char in[] = "a\r\nb\n";
    char* src = in;
    std::size_t left = 5;
    char out[64];
    char* dst = out;
    std::size_t room = sizeof out;
    ascii_line_ends_ =
        iconv(probe.get(), &src, &left, &dst, &room) != static_cast<std::size_t>(-1) &&
        std::string_view(out, dst - out) == "a\r\nb\n";
  }
  bool ascii_line_ends() const override { return ascii_line_ends_; }
  void decode(std::string_view in, Bytes& out, bool last) override {
    // One U+FFFD per invalid byte; an incomplete sequence waits for the next
    // piece unless this is the last.
    pump(cd_, held_, in, out, last, [&](const char*, std::size_t) -> std::size_t {
      if (errno == EINVAL && !last) return 0;
      out.append(utf8::replacement);
      ++replaced_;
      return 1;
    });
  }

 private:
  Iconv cd_;
  std::string held_;
  bool ascii_line_ends_ = false;
};

class StrictIconvDecoder : public Decoder {
 public:
  StrictIconvDecoder(const std::string& name, std::string_view user_name)
      : cd_(std::string("UTF-8"), name, user_name) {}
  void decode(std::string_view in, Bytes& out, bool last) override {
    // `left` counts from the end of the held bytes followed by `in`.
    const long long joined = static_cast<long long>(held_.size() + in.size());
    pump(cd_, held_, in, out, last, [&](const char*, std::size_t left) -> std::size_t {
      if (errno == EINVAL && !last) return 0;
      throw IllFormed(offset_ + joined - static_cast<long long>(left));
    });
    offset_ += joined - static_cast<long long>(held_.size());
  }

 private:
  Iconv cd_;
  std::string held_;
  long long offset_ = 0;
};

// ---------------------------------------------------------------------------
// Encoders

class IconvEncoder : public Encoder {
 public:
  IconvEncoder(const std::string& name, std::string_view user_name)
      : cd_(name, std::string("UTF-8"), user_name) {
    // "?" as the target writes it (a single byte in every ASCII-based charset).
    Iconv q(name, std::string("UTF-8"), user_name);
    char in = '?';
    char* src = &in;
    std::size_t left = 1;
    char buf[16];
    char* dst = buf;
    std::size_t room = sizeof buf;
    if (iconv(q.get(), &src, &left, &dst, &room) != static_cast<std::size_t>(-1) && dst > buf)
      question_.assign(buf, dst - buf);
    else
      question_ = "?";
    Iconv r(name, std::string("UTF-8"), user_name);
    char fffd[] = "\xEF\xBF\xBD";
    src = fffd, left = 3, dst = buf, room = sizeof buf;
    holds_replacement_ = iconv(r.get(), &src, &left, &dst, &room) != static_cast<std::size_t>(-1);
  }
  bool holds_replacement() const override { return holds_replacement_; }
  void encode(std::string_view in, Bytes& out, bool last) override {
    // A character that the charset cannot hold, a lone surrogate, or an
    // ill-formed subpart: one "?" each.
    pump(cd_, held_, in, out, last, [&](const char* src, std::size_t left) -> std::size_t {
      auto* p = reinterpret_cast<const unsigned char*>(src);
      utf8::Step s = utf8::step(p, p + left, last, true);
      if (s.code_point == utf8::need_more) return 0;
      out.append(question_);
      ++replaced_;
      return s.length;
    });
  }

 private:
  Iconv cd_;
  std::string question_;
  std::string held_;
  bool holds_replacement_ = false;
};

}  // namespace

namespace detail {

std::unique_ptr<Decoder> iconv_decoder(const std::string& name, std::string_view user_name) {
  return std::make_unique<IconvDecoder>(name, user_name);
}
std::unique_ptr<Decoder> strict_iconv_decoder(const std::string& name, std::string_view user_name) {
  return std::make_unique<StrictIconvDecoder>(name, user_name);
}
std::unique_ptr<Encoder> iconv_encoder(const std::string& name, std::string_view user_name) {
  return std::make_unique<IconvEncoder>(name, user_name);
}

}  // namespace detail
}  // namespace velmora::codec
