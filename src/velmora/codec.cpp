#include "velmora/codec.h"

#include <dirent.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "config/utf8.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// Bytes

void Bytes::grow(std::size_t n) {
  std::size_t want = std::max({size_ + n, capacity_ * 2, std::size_t{4096}});
  std::unique_ptr<char[]> bigger(new char[want]);
  if (size_) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = want;
}

// ---------------------------------------------------------------------------
// Names

std::string normalise_name(std::string_view name) {
  std::string out;
  bool separator = false;
  for (char c : name) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!keep) {
      separator = true;
      continue;
    }
    if (separator && !out.empty()) out += '-';
    separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

namespace {

[[noreturn]] void unknown(std::string_view name) {
  throw Error("Неизвестная кодировка: " + std::string(name));
}

// glibc's own converters, which no gconv-modules file lists.
const char* const builtin_names[] = {"UTF-8",
                                     "UTF8",
                                     "ISO-IR-193",
                                     "OSF05010001",
                                     "ISO-10646/UTF-8",
                                     "UCS-4",
                                     "UCS-4BE",
                                     "CSUCS4",
                                     "ISO-10646",
                                     "10646-1:1993",
                                     "OSF00010104",
                                     "OSF00010105",
                                     "OSF00010106",
                                     "WCHAR_T",
                                     "UCS-4LE",
                                     "UCS-2",
                                     "OSF00010100",
                                     "OSF00010101",
                                     "OSF00010102",
                                     "ANSI_X3.4-1968",
                                     "ISO-IR-6",
                                     "ANSI_X3.4-1986",
                                     "ISO_646.IRV:1991",
                                     "ASCII",
                                     "ISO646-US",
                                     "US-ASCII",
                                     "US",
                                     "IBM367",
                                     "CP367",
                                     "CSASCII",
                                     "OSF00010020",
                                     "UNICODEBIG",
                                     "UCS-2BE",
                                     "UCS-2LE",
                                     "UNICODELITTLE",
                                     "UTF-16",
                                     "UTF16",
                                     "UTF-16LE",
                                     "UTF-16BE",
                                     "UTF-32",
                                     "UTF32",
                                     "UTF-32LE",
                                     "UTF-32BE",
                                     "UTF-7",
                                     "UTF7",
                                     "UTF-7-IMAP"};

// Names that glibc resolves to UTF-8: ours serves them.
bool is_utf8_alias(const std::string& normalised) {
  return normalised == "utf-8" || normalised == "utf8" || normalised == "iso-ir-193" ||
         normalised == "osf05010001" || normalised == "iso-10646-utf-8" ||
         normalised == "iso-10646-utf8";
}

void read_gconv_modules(const std::string& file,
                        std::unordered_map<std::string, std::string>& index) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    if (!(words >> kind >> a >> b)) continue;
    if (kind != "alias" && kind != "module") continue;
    for (std::string name : {a, b}) {
      // Names end in "//"; one with a "/" inside names a variant we do not offer.
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (name.empty() || name == "INTERNAL" || name.find('/') != std::string::npos) continue;
      index.emplace(normalise_name(name), name);
    }
  }
}

// Every charset name that glibc iconv knows, by its normalised form.
const std::unordered_map<std::string, std::string>& name_index() {
  static const auto index = [] {
    std::unordered_map<std::string, std::string> names;
    for (const char* name : builtin_names) names.emplace(normalise_name(name), name);
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("GCONV_PATH")) {
      std::string list = env;
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start) dirs.push_back(list.substr(start, colon - start));
        start = colon + 1;
      }
    }
    for (const char* d : {"/usr/lib/x86_64-linux-gnu/gconv", "/usr/lib/aarch64-linux-gnu/gconv",
                          "/usr/lib/i386-linux-gnu/gconv", "/usr/lib64/gconv", "/usr/lib/gconv"})
      dirs.emplace_back(d);
    for (const auto& dir : dirs) {
      read_gconv_modules(dir + "/gconv-modules", names);
      if (DIR* d = ::opendir((dir + "/gconv-modules.d").c_str())) {
        std::vector<std::string> files;
        while (dirent* e = ::readdir(d)) {
          std::string f = e->d_name;
          if (f.size() > 5 && f.ends_with(".conf")) files.push_back(dir + "/gconv-modules.d/" + f);
        }
        ::closedir(d);
        std::sort(files.begin(), files.end());
        for (const auto& f : files) read_gconv_modules(f, names);
      }
    }
    return names;
  }();
  return index;
}

struct Resolved {
  bool utf8 = false;
  std::string iconv_name;  // glibc's spelling, only ever from the index
};

Resolved resolve(std::string_view name) {
  std::string key = normalise_name(name);
  if (key.empty()) unknown(name);
  if (is_utf8_alias(key)) return {true, {}};
  const auto& index = name_index();
  auto it = index.find(key);
  if (it == index.end()) unknown(name);
  return {false, it->second};
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Single-byte charsets, compiled into tables once

struct SingleByteTable {
  // UTF-8 of each byte value in the low 3 bytes, its length in the top byte.
  uint32_t dec[256];
  int32_t dec_cp[256];  // -1: the charset leaves the byte undefined
  bool ascii = true;    // 0x00-0x7F decode to themselves
  // Byte for each BMP code point: 0x100 | byte, or 0 when it has none.
  std::unique_ptr<uint16_t[]> enc{new uint16_t[0x10000]()};
  unsigned char question = '?';
  // The byte written for a byte of UTF-8 text, indexed by the byte before it and
  // itself: an ASCII byte, or the continuation byte that ends a two-byte character
  // (a lead byte writes nothing). Only meaningful for checked input.
  std::unique_ptr<unsigned char[]> enc_pair{new unsigned char[0x10000]};
};

namespace {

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
  return table;
}

// nullptr when the charset is not single-byte.
const SingleByteTable* single_byte_table(const std::string& name, std::string_view user_name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SingleByteTable>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, compile(name, user_name)).first;
  return it->second.get();
}

// ---------------------------------------------------------------------------
// Decoders

class Utf8Decoder : public Decoder {
 public:
  void decode(std::string_view in, Bytes& out, bool last) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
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
      }
      p += s.length - held_n_;
      held_n_ = 0;
    }
    while (p < end) {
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
  unsigned char held_[4];
  std::size_t held_n_ = 0;
};

class Utf8BomDecoder : public Decoder {
 public:
  void decode(std::string_view in, Bytes& out, bool last) override {
    if (started_) return inner_.decode(in, out, last);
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
    pending_.clear();
  }

 private:
  static constexpr std::string_view bom_ = "\xEF\xBB\xBF";
  Utf8Decoder inner_;
  bool started_ = false;
  std::string pending_;
};

class SingleByteDecoder : public Decoder {
 public:
  explicit SingleByteDecoder(const SingleByteTable* table) : t_(table) {}
  void decode(std::string_view in, Bytes& out, bool) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(3 * in.size() + 8);  // one spare byte for the packed store
    char* const start = o;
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
  }
  const SingleByteTable* single_byte() const override { return t_; }
  bool ascii_line_ends() const override {
    for (int b = 0; b < 256; ++b) {
      bool line_byte = b == 0x0A || b == 0x0D;
      bool line_char = t_->dec_cp[b] == 0x0A || t_->dec_cp[b] == 0x0D;
      if (line_char != line_byte || (line_byte && t_->dec_cp[b] != b)) return false;
    }
    return true;
  }

 private:
  const SingleByteTable* t_;
};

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
      return 1;
    });
  }

 private:
  Iconv cd_;
  std::string held_;
  bool ascii_line_ends_ = false;
};

// Strict decoders. They are off the hot path (one file opened into the text
// tab), so they favour plain code over the table tricks above.

class StrictUtf8Decoder : public Decoder {
 public:
  explicit StrictUtf8Decoder(bool bom_aware) : bom_pending_(bom_aware) {}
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
    held_.erase(0, held_.size() - (end - p));
  }

 private:
  bool bom_pending_;
  long long offset_ = 0;
  std::string held_;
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

class Utf8Encoder : public Encoder {
 public:
  explicit Utf8Encoder(bool bom) : bom_(bom) {}
  void encode(std::string_view in, Bytes& out, bool last) override {
    if (bom_) {
      out.append("\xEF\xBB\xBF");
      bom_ = false;
    }
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(in.size() + held_.size() + 8);
    char* const start = o;
    auto put = [](char* to, int32_t cp, const unsigned char* bytes, std::size_t len) {
      if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *to = '?';
        return std::size_t{1};
      }
      std::memcpy(to, bytes, len);
      return len;
    };
    p = held_.resume(p, end, last, true, [&](int32_t cp, const unsigned char* b, std::size_t n) {
      o += put(o, cp, b, n);
    });
    while (p < end) {
      if (end - p >= 8 && utf8::ascii8(p)) {
        std::memcpy(o, p, 8);
        o += 8, p += 8;
        continue;
      }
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

 private:
  bool bom_;
  const bool bom_encoder_ = bom_;
  HeldSequence held_;
};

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
  SingleByteEncoder(const SingleByteTable* table, bool strict) : t_(table), strict_(strict) {}
  void encode(std::string_view in, Bytes& out, bool last) override {
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = p + in.size();
    char* o = out.room(in.size() + held_.size() + 8);
    char* const start = o;
    const uint16_t* enc = t_->enc.get();
    const char q = static_cast<char>(t_->question);
    auto byte_of = [enc, q](int32_t cp) {
      uint16_t v = (cp >= 0 && cp < 0x10000) ? enc[cp] : 0;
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
      if (p >= slow_until && end - p >= 16) {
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
        uint16_t v = enc[((b & 0x1F) << 6) | (p[1] & 0x3F)];
        *o++ = v ? static_cast<char>(v & 0xFF) : q;
        p += 2;
        continue;
      }
      if (b < 0x80) {
        if (ascii && end - p >= 8 && utf8::ascii8(p)) {
          std::memcpy(o, p, 8);
          o += 8, p += 8;
          continue;
        }
        uint16_t v = enc[b];
        *o++ = v ? static_cast<char>(v & 0xFF) : q;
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
  }
  const SingleByteTable* single_byte() const override { return t_; }

 private:
  const SingleByteTable* t_;
  bool strict_;
  HeldSequence held_;
};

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
  }
  void encode(std::string_view in, Bytes& out, bool last) override {
    // A character that the charset cannot hold, a lone surrogate, or an
    // ill-formed subpart: one "?" each.
    pump(cd_, held_, in, out, last, [&](const char* src, std::size_t left) -> std::size_t {
      auto* p = reinterpret_cast<const unsigned char*>(src);
      utf8::Step s = utf8::step(p, p + left, last, true);
      if (s.code_point == utf8::need_more) return 0;
      out.append(question_);
      return s.length;
    });
  }

 private:
  Iconv cd_;
  std::string question_;
  std::string held_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<Decoder> make_decoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return std::make_unique<Utf8Decoder>();
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return std::make_unique<SingleByteDecoder>(t);
  return std::make_unique<IconvDecoder>(r.iconv_name, name);
}

std::unique_ptr<Encoder> make_encoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return std::make_unique<Utf8Encoder>(false);
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return std::make_unique<SingleByteEncoder>(t, false);
  return std::make_unique<IconvEncoder>(r.iconv_name, name);
}

std::unique_ptr<Decoder> make_strict_decoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return std::make_unique<StrictUtf8Decoder>(false);
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return std::make_unique<StrictSingleByteDecoder>(t);
  return std::make_unique<StrictIconvDecoder>(r.iconv_name, name);
}

std::unique_ptr<Decoder> make_strict_utf8_bom_decoder() {
  return std::make_unique<StrictUtf8Decoder>(true);
}

std::unique_ptr<Decoder> make_utf8_bom_decoder() {
  return std::make_unique<Utf8BomDecoder>();
}
std::unique_ptr<Encoder> make_utf8_bom_encoder() {
  return std::make_unique<Utf8Encoder>(true);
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
      uint16_t v = (cp >= 0) ? to->enc[cp] : to->enc[0xFFFD];
      table_[b] = v ? static_cast<unsigned char>(v & 0xFF) : to->question;
    }
  } else if (encoder_->is_utf8()) {
    path_ = Path::decode_only;  // decoders write well-formed UTF-8 without surrogates
  } else if (decoder_->is_utf8() && to) {
    path_ = Path::utf8_to_single;
    encoder_ = std::make_unique<SingleByteEncoder>(to, true);
  }
}

Transcoder::~Transcoder() = default;

void Transcoder::transcode(std::string_view in, Bytes& out, bool last) {
  switch (path_) {
    case Path::table: {
      char* o = out.room(in.size());
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      for (std::size_t i = 0, n = in.size(); i < n; ++i) o[i] = static_cast<char>(table_[p[i]]);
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
    utf8::Step s = utf8::step(p, end, true, true);
    out += s.code_point >= 0 ? static_cast<char32_t>(s.code_point) : U'\uFFFD';
    p += s.length;
  }
  return out;
}

}  // namespace velmora::codec
