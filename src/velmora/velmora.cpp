/*
 * Converts text in memory through an encoding's bytes, reads a file as text up to a character
 * limit, and probes files for a byte order mark and for write access. The constructor settles both
 * file paths and both encoding lists; the const methods rely on them. Between the codecs and the
 * UTF-32 that callers see, text is held in a byte pivot form. Failed reads end in Error, while the
 * write check only describes what it found.
 */
#include "velmora/velmora.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/text.h"
#include "velmora/codec.h"
#include "velmora/files.h"
#include "velmora/io.h"

namespace velmora {

const std::vector<std::string> Velmora::default_text_encodings = {"UTF-8", "windows-1251", "koi8-r",
                                                                  "cp866", "ISO 8859-5"};
const std::vector<std::string> Velmora::default_file_encodings = {
    "UTF-8", "UTF-8 (BOM)", "windows-1251", "koi8-r", "cp866", "ISO 8859-5"};

std::vector<std::string> parse_encoding_list(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = text::trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    // Tested after the piece is stored, so the text behind the last comma counts too: "a,,b,"
    // gives "a" and "b".
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

namespace {

// Only a ".log" ending is swapped: "/x/a.log" gives "/x/a.journal", but "/x/a.txt" gives
// "/x/a.txt.journal".
std::string journal_beside(const std::string& log, std::string journal) {
  if (!journal.empty()) return journal;
  std::string_view base = log;
  if (base.ends_with(".log")) base.remove_suffix(4);
  return std::string(base) + ".journal";
}

}  // namespace

// Members are initialised in the order of their declaration, so log_file must stay declared before
// journal_file, and config before the two lists read from it.
Velmora::Velmora(config::Config& settings, std::string log, std::string journal)
    : log_file(std::move(log)),
      journal_file(journal_beside(log_file, std::move(journal))),
      config(settings["velmora"]),
      text_encodings(parse_encoding_list(config.get("text_encodings"))),
      file_encodings(parse_encoding_list(config.get("file_encodings"))) {}

std::u32string Velmora::convert_text(std::string_view enc_from, std::string_view enc_to,
                                     std::u32string_view text, Losses* losses) const {
  auto encoder = codec::make_encoder(enc_from);
  auto decoder =
      enc_to == utf8_bom_encoding ? codec::make_utf8_bom_decoder() : codec::make_decoder(enc_to);
  codec::Bytes bytes, pivot;
  encoder->encode(codec::to_pivot(text), bytes, true);
  decoder->decode(bytes.view(), pivot, true);
  // The order is that of Losses: undefined comes from the decoder, unmappable from the encoder.
  if (losses) *losses = {decoder->replaced(), encoder->replaced()};
  return codec::from_pivot(pivot.view());
}

namespace {

// Characters in pivot text: every byte that does not continue a sequence.
std::size_t count_chars(std::string_view pivot, std::size_t& cut, std::size_t max_chars) {
  // With max_chars 2, the bytes 61 D1 8F 62 stop at index 3: the limit shows only at the next
  // leading byte, so a character is never split.
  std::size_t n = 0;
  for (std::size_t i = 0; i < pivot.size(); ++i) {
    if ((static_cast<unsigned char>(pivot[i]) & 0xC0) == 0x80) continue;
    if (n == max_chars) {
      cut = i;
      return n;
    }
    ++n;
  }
  cut = pivot.size();
  return n;
}

}  // namespace

std::u32string Velmora::read_text(const std::string& path, std::string_view encoding,
                                  bool bom_aware, std::size_t max_chars) const {
  auto decoder =
      bom_aware ? codec::make_strict_utf8_bom_decoder() : codec::make_strict_decoder(encoding);
  files::Fd fd = files::open_read(path);
  io::PieceReader reader(fd.get(), 1 << 20);
  codec::Bytes pivot;
  std::size_t counted = 0, counted_bytes = 0, cut = 0;
  // The count goes on from where it stopped, so a long file is scanned once.
  auto full = [&] {
    std::size_t skip = 0;
    counted += count_chars(pivot.view().substr(counted_bytes), skip, max_chars - counted);
    counted_bytes += skip;
    cut = counted_bytes;
    // Full means that a further character was seen. counted never exceeds max_chars, so the
    // subtraction above cannot wrap.
    return counted == max_chars && cut < pivot.size();
  };
  try {
    for (bool done = false; !done;) {
      std::string_view piece = reader.next();
      // An empty piece marks the end of the file and still goes to the decoder, as the final call.
      decoder->decode(piece, pivot, piece.empty());
      done = full() || piece.empty();
    }
  } catch (const codec::IllFormed& e) {
    // A bad sequence past the characters that are kept is never read.
    full();
    // With a limit of 5, a bad sequence after five good characters is ignored; after four it is an
    // error.
    if (counted < max_chars) {
      throw Error("Не удалось прочитать файл " + path + " в кодировке " + std::string(encoding) +
                  ": " + e.what());
    }
  }
  return codec::from_pivot(pivot.view().substr(0, cut));
}

namespace {

// Whether a file can be appended to, or created, at `path`: an existing one must be
// a writable regular file, a missing one needs the nearest existing folder above it
// writable.
bool can_write(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
  // Only a missing path leads to the search for a folder; any other failure counts as not
  // writable.
  if (errno != ENOENT) return false;
  std::string folder = path;
  for (;;) {
    std::size_t slash = folder.find_last_of('/');
    // "/a/b/x.log" climbs to "/a/b", "/a" and "/"; a bare "x.log" gives ".", the current folder.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (::access(folder.c_str(), F_OK) == 0) return ::access(folder.c_str(), W_OK | X_OK) == 0;
    if (folder == "/" || folder == ".") return false;
  }
}

}  // namespace

Velmora::Unrecorded Velmora::unrecorded() const {
  Unrecorded u;
  u.log = !can_write(log_file);
  u.journal = !can_write(journal_file);
  // The case of both must come first, or the journal's branch would hide the log's failure.
  if (u.log && u.journal)
    u.description = "без журнала восстановления и без лога: нет доступа на запись к " +
                    journal_file + " и " + log_file;
  else if (u.journal)
    u.description = "без журнала восстановления: нет доступа на запись к " + journal_file;
  else if (u.log)
    u.description = "лог не записан: нет доступа на запись к " + log_file;
  return u;
}

bool Velmora::file_has_bom(const std::string& path) const {
  files::Fd file = files::open_read(path);
  int fd = file.get();
  char head[3];
  std::size_t got = 0;
  int err = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    // errno is copied at once, before a later call can change it. At the end of the file err stays
    // 0, so a file under three bytes answers false instead of throwing.
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += n;
  }
  if (err) throw Error(path + ": " + system_error_text(err));
  return got == 3 && std::string_view(head, 3) == utf8_bom;
}

}  // namespace velmora
