#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "velmora/files.h"
#include "velmora/journal.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

constexpr std::string_view not_text = "Файл не похож на текст, оставлен как есть";
constexpr std::string_view unclear = "Не удалось определить кодировку";
constexpr std::size_t head_size = 1 << 20;

// At most `limit` bytes from the start of a regular file (anything else is
// refused before a byte is read).
std::string read_head(const std::string& path, std::size_t limit, std::size_t& size) {
  files::Fd fd = files::open_read(path);
  size = static_cast<std::size_t>(files::stat_of(fd.get(), path).st_size);
  std::string head(std::min(size, limit), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Whether text in `detected` is already in the target's form: the same charset,
// or ASCII and a target that writes ASCII as it is.
bool already_in(std::string_view detected, std::string_view enc_to) {
  if (detected == enc_to) return true;
  if (detected == "UTF-8 (BOM)" || enc_to == Velmora::utf8_bom_encoding) return false;
  if (detected != "ASCII") return codec::normalise_name(detected) == codec::normalise_name(enc_to);
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  try {
    codec::Bytes out;
    codec::make_encoder(enc_to)->encode(ascii, out, true);
    return out.view() == ascii;
  } catch (const Error&) {
    return false;  // convert_file names the unknown target
  }
}

}  // namespace

codec::Detection Velmora::detect_file(const std::string& path) const {
  long long big = parse_whole_number(config.get("big_file_size"), "big_file_size");
  std::size_t size = 0;
  std::string head = read_head(path, big > 0 ? static_cast<std::size_t>(big) : 0, size);
  if (head.size() < size) head = read_head(path, head_size, size);
  return codec::detect(head);
}

Result Velmora::convert_file_auto(std::string_view enc_to, const std::string& file_path,
                                  bool save_origin, std::string_view origin_ext,
                                  const ProgressCallback& progress_callback,
                                  const Policy& policy) const {
  const std::string time = journal::local_time_now();
  std::string source(auto_encoding);
  Result result;
  result.charset = source;
  try {
    codec::Detection d = detect_file(file_path);
    if (d.binary) {
      result.verdict = Verdict::binary;
      throw Error(std::string(not_text));
    }
    if (!d.confident) throw Error(std::string(unclear));
    source = d.name;
    if (!already_in(d.name, enc_to)) {
      // convert_file reads "UTF-8" with BOM-aware decoding; the pseudo-name is no source.
      std::string from = d.name == utf8_bom_encoding ? std::string(utf8_encoding) : d.name;
      Result r =
          convert_file(from, enc_to, file_path, save_origin, origin_ext, progress_callback, policy);
      r.charset = d.name;
      return r;
    }
    result.success = true;
    result.verdict = Verdict::unchanged;
    result.note = "Файл не требует изменений";
  } catch (const std::exception& e) {
    result.error = e.what();
    // A file that is no text is left as convert_file leaves one: not a failure of the program.
    if (!policy.check_only && result.verdict != Verdict::binary)
      std::cerr << "velmora: convert_file " << file_path << ": " << e.what() << std::endl;
  }
  result.charset = source;
  if (policy.check_only) return result;
  std::string record = time + "\t" + source + " → " + std::string(enc_to) + "\t" + file_path +
                       (result.success ? "\tsuccess\t" + result.note : "\tfail\t" + *result.error);
  log_or_warn(record);
  return result;
}

}  // namespace velmora
