#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "velmora/files.h"
#include "velmora/journal.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

constexpr std::string_view not_text = "Файл не похож на текст, оставлен как есть";
constexpr std::string_view unclear = "Не удалось определить кодировку";
// Detection reads a file in pieces of this size into one buffer, so its memory
// stays flat whatever the file's size; small enough to stay in the cache.
constexpr std::size_t piece_size = 256 * 1024;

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
  // Only regular files are read (open_read refuses anything else before a byte
  // is read). Reading stops once detection is sure; ASCII and UTF-8 are verdicts
  // on every byte, so those files are read whole, at the speed of the check.
  files::Fd fd = files::open_read(path);
  codec::Detector detector;
  std::unique_ptr<char[]> buffer(new char[piece_size]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), piece_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0 || !detector.feed({buffer.get(), static_cast<std::size_t>(n)})) break;
  }
  return detector.finish();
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
