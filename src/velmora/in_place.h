#pragma once

// The pieces of an in-place conversion that the batch (batch.cpp) puts together:
// the look before writing, the streamed path of a large file, and the texts that
// the log and the window share. Internal to the engine.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "velmora/codec.h"
#include "velmora/files.h"
#include "velmora/velmora.h"

namespace velmora::in_place {

inline constexpr std::string_view stopped = "Обработка была прервана";
inline constexpr std::string_view busy = "Файл уже обрабатывается";
inline constexpr std::string_view not_text = "Файл не похож на текст, оставлен как есть";
inline constexpr std::string_view unclear = "Не удалось определить кодировку";
inline constexpr std::string_view no_change = "Файл не требует изменений";
inline constexpr std::string_view seen_before = "Файл уже обработан в этом пакете";

// The transcoder of a conversion: `enc_from` exactly "UTF-8" reads BOM-aware UTF-8,
// `enc_to` exactly "UTF-8 (BOM)" writes it; bom_only is the byte operation of
// remove_bom. Throws Error when a name does not resolve.
std::unique_ptr<codec::Transcoder> make_transcoder(std::string_view enc_from,
                                                   std::string_view enc_to, bool bom_only);

// What the look before writing found.
struct Look {
  Verdict verdict = Verdict::error;
  // Why the file is left; or, for a success that is not a plain conversion, the
  // note of its log record.
  std::string reason;
  Losses losses;
  bool rewrite = false;  // a conversion (not a check) rewrites the file
};

// The look at a whole small file, `prior`, through `t`; `out` gets what the
// rewrite would write.
Look look_at(std::string_view prior, codec::Transcoder& t, bool bom_only, bool allow_loss,
             codec::Bytes& out);

// The whole file, which measured `size` bytes: one byte more means it changed.
std::string read_all(int fd, const std::string& path, long long size);

// Writes all of `data` at `offset`; `reached` follows the end of what has been
// written, also when it fails.
void pwrite_all(int fd, const char* data, std::size_t size, off_t offset, const std::string& path,
                std::size_t& reached);
void pwrite_all(int fd, const char* data, std::size_t size, off_t offset, const std::string& path);

// A name that cannot take the backup must fail the file while it is untouched.
void check_backup_place(const std::string& backup);

// Whether text that detection found in `detected` is already in the target's form.
bool already_in(std::string_view detected, std::string_view enc_to);

// A file above big_file_size, converted by the streamed path (the temporary copy,
// the rewrite line by line with progress and stop, the journal's B, R and D
// records; see convert_file.cpp), or with check_only only looked at. Throws Error;
// `stage` names the step reached, for the diagnostic.
struct Large {
  const Velmora& engine;
  std::string_view enc_from, enc_to;
  bool bom_only = false;
  bool save_origin = false;
  std::string_view origin_ext;
  bool allow_loss = false;
  bool check_only = false;
};
Look convert_large(const Large& job, const std::string& path, files::Fd in, const struct stat& meta,
                   const ProgressCallback& progress, const char*& stage);

}  // namespace velmora::in_place
