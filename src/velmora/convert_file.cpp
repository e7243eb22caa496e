// The look before writing, the streamed in-place conversion of a large file, and
// the conversion log. Small files are rewritten in groups by the batch (batch.cpp).
//
// The file keeps its identity: it is written through its own descriptor, never
// replaced. Its prior content is never lost: both names are resolved and
// big_file_lines_chunk is parsed before the file is opened for writing, and a
// failure after that puts the prior content back from the temporary copy before
// it is reported.
//
// Nor does a crash lose it. Before the file is opened for writing, a complete copy
// of it lies beside it (the temporary copy) and the recovery journal names it; the
// copy, its folder entry and the journal record are on disk first, and the
// rewritten file is on disk before the copy goes or becomes the backup. Whenever
// the process dies, the file holds its old content or its new, or the journal
// leads the next start to a complete copy of the old (recover.cpp).
//
// Nor does a conversion that would harm the file run at all. Before anything is
// written, the same read that the conversion uses (the whole file on the small
// path, a scan ahead of the temporary copy on the large one) tells what the
// rewrite would do: a file that is not text, that is UTF-8 already while a
// single-byte charset was chosen, or that would lose characters, is left as it
// is with its reason; one that the conversion would not change is not rewritten.
#include <emmintrin.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <typeinfo>

#include "config/text.h"
#include "config/utf8.h"
#include "velmora/codec.h"
#include "velmora/files.h"
#include "velmora/in_place.h"
#include "velmora/io.h"
#include "velmora/journal.h"
#include "velmora/velmora.h"

namespace velmora {

namespace in_place {

namespace {

constexpr std::string_view is_utf8 = "Файл уже в UTF-8, оставлен как есть";

// What a rewrite would do to a file, gathered piece by piece from its bytes and
// from what the transcoder makes of them.
class Inspection {
 public:
  // ascii_bytes: the source writes ASCII as ASCII, so a NUL or a run of control
  // bytes means no text. utf8_check: the source is a single-byte charset, so text
  // that is valid UTF-8 was written in UTF-8, not in it.
  Inspection(bool ascii_bytes, bool utf8_check) : ascii_bytes_(ascii_bytes), utf8_ok_(utf8_check) {}

  void scan(std::string_view in, bool last) {
    // Control bytes are counted in the first MiB, as detection does: a file that
    // is not text shows it there. A NUL byte anywhere is enough.
    if (ascii_bytes_ && controlled_ < (1 << 20)) {
      count_controls(in);
      controlled_ += in.size();
    } else if (ascii_bytes_ || utf8_ok_) {
      find_nul_and_high(in);
    }
    if (utf8_ok_) check_utf8(in, last);
  }
  // `out` is what the transcoder wrote for `in`.
  void compare(std::string_view in, std::string_view out) {
    if (!same_) return;
    std::size_t k = std::min(carry_.size(), out.size());
    if (carry_.compare(0, k, out.substr(0, k)) != 0) return differ();
    if (k < carry_.size()) {
      carry_.erase(0, k);
      carry_.append(in);
      return;
    }
    out.remove_prefix(k);
    carry_.clear();
    if (out.size() > in.size() || in.compare(0, out.size(), out) != 0) return differ();
    carry_.assign(in.substr(out.size()));
  }

  // The output is known to differ without comparing it.
  void changed() { differ(); }

  bool binary() const { return ascii_bytes_ && (nul_ || controls_ * 10 > controlled_); }
  bool utf8_text() const { return utf8_ok_ && high_; }
  bool unchanged() const { return same_ && carry_.empty(); }

 private:
  void differ() {
    same_ = false;
    carry_.clear();
  }
  // Control bytes that text does not hold: below 0x20 but TAB, LF, FF and CR; and DEL.
  // Counted per byte lane for up to 255 blocks, then summed across the lanes.
  void count_controls(std::string_view in) {
    const char* p = in.data();
    const char* end = p + in.size();
    const __m128i top = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F), zero = _mm_setzero_si128();
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), ff = _mm_set1_epi8('\f'),
                  cr = _mm_set1_epi8('\r');
    unsigned long long controls = 0;
    __m128i nul = zero, high = zero;
    while (end - p >= 16) {
      __m128i lanes = zero;
      for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
        __m128i text = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, cr)));
        lanes = _mm_sub_epi8(lanes, _mm_andnot_si128(text, low));
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, del));
        nul = _mm_or_si128(nul, _mm_cmpeq_epi8(v, zero));
        high = _mm_or_si128(high, v);
      }
      __m128i sums = _mm_sad_epu8(lanes, zero);
      controls += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
                  static_cast<unsigned>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
    bool any_nul = _mm_movemask_epi8(nul) != 0, any_high = _mm_movemask_epi8(high) != 0;
    for (; p < end; ++p) {
      auto b = static_cast<unsigned char>(*p);
      controls += (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7F;
      any_nul |= b == 0;
      any_high |= b >= 0x80;
    }
    controls_ += controls;
    nul_ = nul_ || any_nul;
    high_ = high_ || any_high;
  }

  void find_nul_and_high(std::string_view in) {
    const char* p = in.data();
    const char* end = p + in.size();
    const __m128i zero = _mm_setzero_si128();
    __m128i nul = zero, high = zero;
    for (; end - p >= 16; p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      nul = _mm_or_si128(nul, _mm_cmpeq_epi8(v, zero));
      high = _mm_or_si128(high, v);
    }
    bool any_nul = _mm_movemask_epi8(nul) != 0, any_high = _mm_movemask_epi8(high) != 0;
    for (; p < end; ++p) {
      any_nul |= *p == 0;
      any_high |= static_cast<unsigned char>(*p) >= 0x80;
    }
    nul_ = nul_ || any_nul;
    high_ = high_ || any_high;
  }

  // Valid UTF-8 so far, with `held_` the start of a character that the piece cut.
  // Stops at the first ill-formed sequence: text in a single-byte charset shows
  // one within its first few letters.
  void check_utf8(std::string_view in, bool last) {
    if (!held_.empty()) {
      // The cut character needs at most three more bytes; the piece itself is
      // never copied.
      std::string joined = held_;
      joined.append(in.substr(0, 4 - held_.size()));
      auto* j = reinterpret_cast<const unsigned char*>(joined.data());
      utf8::Step s =
          utf8::step(j, j + joined.size(), last && joined.size() - held_.size() == in.size());
      if (s.code_point == utf8::need_more) {
        held_ = std::move(joined);
        return;
      }
      if (s.code_point < 0) {
        utf8_ok_ = false;
        return;
      }
      in.remove_prefix(s.length - held_.size());
      held_.clear();
    }
    const std::size_t whole = codec::valid_utf8_prefix(in);
    if (whole == in.size()) return;
    // What stops the check short of the end is an error, or a character the
    // piece cuts, which the next piece may finish.
    auto* p = reinterpret_cast<const unsigned char*>(in.data()) + whole;
    if (!last && utf8::step(p, p + (in.size() - whole), false).code_point == utf8::need_more) {
      held_.assign(in.substr(whole));
      return;
    }
    utf8_ok_ = false;
  }

  const bool ascii_bytes_;
  bool utf8_ok_;
  std::string held_;
  unsigned long long controlled_ = 0, controls_ = 0;
  bool nul_ = false, high_ = false;
  bool same_ = true;
  std::string carry_;  // input that the output has not matched yet
};

// Each byte of an ill-formed sequence becomes one "?".
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    utf8::Step s = utf8::step(p, end, true);
    if (s.code_point >= 0)
      out.append(reinterpret_cast<const char*>(p), s.length);
    else
      out.append(s.length, '?');
    p += s.length;
  }
  return out;
}

}  // namespace

void pwrite_all(int fd, const char* data, std::size_t size, off_t offset, const std::string& path,
                std::size_t& reached) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    data += n, size -= n, offset += n;
    reached = static_cast<std::size_t>(offset);
  }
}

void pwrite_all(int fd, const char* data, std::size_t size, off_t offset, const std::string& path) {
  std::size_t reached = 0;
  pwrite_all(fd, data, size, offset, path, reached);
}

// A file that never ends is not read on.
std::string read_all(int fd, const std::string& path, long long size) {
  std::string data;
  data.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(size))
    throw Error(path + ": файл изменился во время обработки");
  data.resize(got);
  return data;
}

std::unique_ptr<codec::Transcoder> make_transcoder(std::string_view enc_from,
                                                   std::string_view enc_to, bool bom_only) {
  if (bom_only)
    return std::make_unique<codec::Transcoder>(codec::make_bom_stripper(),
                                               codec::make_encoder(Velmora::utf8_encoding));
  return std::make_unique<codec::Transcoder>(
      enc_from == Velmora::utf8_encoding ? codec::make_utf8_bom_decoder()
                                         : codec::make_decoder(enc_from),
      enc_to == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder()
                                           : codec::make_encoder(enc_to));
}

namespace {

Inspection make_inspection(codec::Transcoder& t, bool bom_only) {
  codec::Decoder& d = t.decoder();
  return Inspection(d.ascii_line_ends(), !bom_only && d.single_byte() != nullptr);
}

// The verdict from what was found.
Look judge(const Inspection& seen, const codec::Transcoder& t, bool allow_loss) {
  Look look;
  look.losses = {t.undefined(), t.unmappable()};
  if (seen.binary()) {
    look.verdict = Verdict::binary;
    look.reason = not_text;
  } else if (seen.unchanged()) {
    look.verdict = Verdict::unchanged;
    look.reason = no_change;
  } else if (seen.utf8_text()) {
    look.verdict = Verdict::already_utf8;
    look.reason = is_utf8;
  } else if (look.losses.total() > 0) {
    look.verdict = Verdict::lossy;
    look.reason = allow_loss ? "Заменено символов: " + describe_losses(look.losses)
                             : "Файл оставлен как есть: при перекодировании были бы "
                               "заменены символы: " +
                                   describe_losses(look.losses);
  } else {
    look.verdict = Verdict::convert;
  }
  look.rewrite = look.verdict == Verdict::convert || (look.verdict == Verdict::lossy && allow_loss);
  return look;
}

}  // namespace

Look look_at(std::string_view prior, codec::Transcoder& t, bool bom_only, bool allow_loss,
             codec::Bytes& out) {
  t.transcode(prior, out, true);
  Inspection seen = make_inspection(t, bom_only);
  seen.scan(prior, true);
  seen.compare(prior, out.view());
  return judge(seen, t, allow_loss);
}

// The backup is put in place only after the file has been rewritten (large path)
// or after the group's prior content is on disk (batch): a name that cannot take it
// must fail the call while the file is untouched.
void check_backup_place(const std::string& backup) {
  struct stat st;
  if (::lstat(backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) files::fail(backup, EISDIR);
  std::size_t slash = backup.rfind('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (backup.size() - name_start > NAME_MAX) files::fail(backup, ENAMETOOLONG);
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : backup.substr(0, slash);
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    files::fail(folder, errno);
}

namespace {

// Where the pointer to the next line end in [p, end) is, or end.
const char* find_line_end(const char* p, const char* end) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t lf = w ^ (ones * '\n'), cr = w ^ (ones * '\r');
    if (((lf - ones) & ~lf & high) | ((cr - ones) & ~cr & high)) break;
    p += 8;
  }
  while (p < end && *p != '\n' && *p != '\r') ++p;
  return p;
}

// One file on the large-file path: the steps, and the stage reached for the
// diagnostic.
class InPlace {
 public:
  InPlace(const Large& job, const std::string& path, const ProgressCallback& progress,
          const char*& stage)
      : stage(stage),
        engine_(job.engine),
        enc_from_(job.enc_from),
        enc_to_(job.enc_to),
        path_(path),
        save_origin_(job.save_origin),
        origin_ext_(job.origin_ext),
        progress_(progress),
        allow_loss_(job.allow_loss),
        check_only_(job.check_only),
        bom_only_(job.bom_only) {}

  const char*& stage;

  Look run(files::Fd in, const struct stat& meta) {
    meta_ = meta;
    size_ = meta_.st_size;
    struct Release {
      InPlace& work;
      ~Release() {
        work.end_journal();
        work.journal_.reset();
      }
    } release{*this};
    stage = "resolving the encodings";
    transcoder_ = make_transcoder(enc_from_, enc_to_, bom_only_);
    if (save_origin_) backup_ = Velmora::backup_name(path_, origin_ext_);
    large(std::move(in));
    if (look_.rewrite && !check_only_ && journal_ && journaled_) {
      // Marked done, and the mark on disk, before the success is logged: no
      // recovery may then put back what the log calls converted.
      stage = "closing the journal record";
      end_journal();
      try {
        journal_->sync();
      } catch (const std::exception& e) {
        std::cerr << "velmora: convert_file " << path_ << ": the recovery journal: " << e.what()
                  << std::endl;
      }
    }
    return look_;
  }

 private:
  std::string message(std::string_view what) const {
    return "Обработка " + path_ + ": " + std::string(what);
  }

  long long lines_chunk() const {
    long long n =
        parse_whole_number(engine_.config.get("big_file_lines_chunk"), "big_file_lines_chunk");
    if (n <= 0) {
      throw Error("Значение big_file_lines_chunk должно быть положительным целым числом: " +
                  std::to_string(n));
    }
    return n;
  }

  // A copy of the prior content that outlives the process, made before the file is
  // opened for writing: named in the journal before it exists and on disk, with
  // its record, before this returns. It stays open in tmp_ for the rewrite to read.
  // It is looked at before it is flushed: false when the file is to be left as it
  // is, the copy then gone.
  bool make_copy(int src) {
    open_journal();
    const std::string abs_path = files::absolute(path_);
    for (int attempt = 0;; ++attempt) {
      std::string name = files::free_name(path_, tmp_suffix);
      entry_ = {journal::new_id(),
                abs_path,
                static_cast<unsigned long long>(meta_.st_dev),
                static_cast<unsigned long long>(meta_.st_ino),
                meta_.st_size,
                meta_.st_mtim.tv_sec,
                meta_.st_mtim.tv_nsec,
                files::absolute(name),
                std::string(),
                save_origin_ ? files::absolute(backup_) : std::string(),
                std::string(enc_from_),
                std::string(enc_to_)};
      journal_step([&] { journal_->begin(entry_); });
      tmp_ = files::create_new(name);
      if (tmp_) {
        tmp_path_ = name;
        break;
      }
      // Taken since it was found free: this record named nothing of ours.
      end_journal();
      if (attempt == 100) files::fail(name, EEXIST);
    }
    try {
      files::copy_into(src, path_, tmp_.get(), tmp_path_, meta_);
      if (!inspect_copy()) {
        drop_copy_quietly();
        return false;
      }
      stage = "making the temporary copy";
      files::sync(tmp_.get(), tmp_path_);
      files::sync_folder_of(tmp_path_);
      if (journal_) {
        struct stat st = files::stat_of(tmp_.get(), tmp_path_);
        // Without this record on disk the next start would take the file for untouched.
        journal_->ready(entry_.id, files::absolute(tmp_path_), st);
      }
    } catch (...) {
      drop_copy_quietly();
      throw;
    }
    return true;
  }

  static std::string tmp_suffix() { return ".tmp." + files::random_hex3(); }

  void open_journal() {
    try {
      journal_ = std::make_unique<journal::Journal>(engine_.journal_file);
    } catch (const std::exception& e) {
      std::cerr << "velmora: convert_file " << path_
                << ": converting without the recovery journal: " << e.what() << std::endl;
    }
  }

  // A journal that cannot be written is given up for this call, as if it could not
  // be opened; the copy beside the file still holds the prior content.
  template <typename Step>
  void journal_step(Step step) {
    if (!journal_) return;
    try {
      step();
      journaled_ = true;
    } catch (const std::exception& e) {
      std::cerr << "velmora: convert_file " << path_
                << ": converting without the recovery journal: " << e.what() << std::endl;
      journal_.reset();
    }
  }

  // This call's record is done, whatever the outcome.
  void end_journal() noexcept {
    if (journal_ && journaled_) {
      try {
        journal_->done(entry_.id);
      } catch (const std::exception& e) {
        std::cerr << "velmora: convert_file " << path_ << ": the recovery journal: " << e.what()
                  << std::endl;
      }
    }
    journaled_ = false;
  }

  // The file was not touched: the temporary copy is of no use.
  void drop_copy_quietly() {
    tmp_.reset();
    ::unlink(tmp_path_.c_str());
  }

  // The large path's look before writing: the whole file through a transcoder of
  // its own whose output is only compared and dropped; or, for the common
  // single-byte source into UTF-8, only counted, which costs a fraction of
  // transcoding. `next` hands out the file's pieces, empty at its end.
  template <typename Next>
  bool inspect_large(Next next) {
    stage = "checking the file";
    std::unique_ptr<codec::Transcoder> dry = make_transcoder(enc_from_, enc_to_, bom_only_);
    Inspection seen = make_inspection(*dry, bom_only_);
    codec::Bytes out;
    for (;;) {
      std::string_view piece = next();
      const bool last = piece.empty();
      seen.scan(piece, last);
      bool changed = false;
      if (dry->skim(piece, changed)) {
        if (changed) seen.changed();
      } else {
        out.clear();
        dry->transcode(piece, out, last);
        seen.compare(piece, out.view());
      }
      if (last) break;
    }
    look_ = judge(seen, *dry, allow_loss_);
    return look_.rewrite && !check_only_;
  }

  // A check reads the file itself; a conversion reads the temporary copy that it
  // makes anyway, while that copy is still in the cache and before it is flushed,
  // so the look costs no read of its own.
  bool inspect_file(int fd) {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    off_t at = 0;
    return inspect_large([&]() -> std::string_view {
      for (;;) {
        ssize_t n = ::pread(fd, buf.get(), 1 << 20, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) files::fail(path_, errno);
        at += n;
        return {buf.get(), static_cast<std::size_t>(n)};
      }
    });
  }

  bool inspect_copy() {
    if (lseek(tmp_.get(), 0, SEEK_SET) < 0) files::fail(tmp_path_, errno);
    io::PieceReader reader(tmp_.get(), 1 << 20);
    return inspect_large([&] { return reader.next(); });
  }

  void large(files::Fd src) {
    if (check_only_) {
      inspect_file(src.get());
      return;
    }
    stage = "making the temporary copy";
    progress_(message("создание временной копии"));
    if (save_origin_) check_backup_place(backup_);
    if (!make_copy(src.get())) return;
    try {
      src.close(path_);
      stage = "reading big_file_lines_chunk";
      chunk_ = lines_chunk();
      stage = "opening the file for writing";
      file_ = files::open_write(path_);
    } catch (...) {
      drop_copy_quietly();
      throw;
    }

    stage = "writing the file";
    bool stop = false;
    try {
      progress_(message("0.0%"));
      if (lseek(tmp_.get(), 0, SEEK_SET) < 0) files::fail(tmp_path_, errno);
      stop = transcoder_->decoder().ascii_line_ends() ? lines_by_bytes() : lines_by_text();
      if (!stop) {
        flush();
        if (::ftruncate(file_.get(), written_) != 0) files::fail(path_, errno);
        files::sync_data(file_.get(), path_);
        file_.close(path_);
        tmp_.close(tmp_path_);
      }
    } catch (const std::exception& e) {
      restore(e.what());
    }
    if (stop) {
      stage = "restoring from the temporary copy";
      try {
        progress_(message("восстановление из временного файла"));
      } catch (const std::exception& e) {
        restore(e.what());
      }
      restore(std::string(stopped));
    }

    if (save_origin_) {
      stage = "keeping the temporary copy as the backup";
      // The name was free when the call began; should another take it meanwhile,
      // the next free number serves, as no backup replaces another.
      for (int attempt = 0;; ++attempt) {
        if (::renameat2(AT_FDCWD, tmp_path_.c_str(), AT_FDCWD, backup_.c_str(), RENAME_NOREPLACE) ==
            0)
          break;
        if (errno != EEXIST || attempt == 100) {
          files::rename_new(tmp_path_, backup_);
          break;
        }
        backup_ = Velmora::backup_name(path_, origin_ext_);
      }
    } else {
      stage = "removing the temporary copy";
      files::remove(tmp_path_);
    }
  }

  // Puts the prior content back from the temporary copy, removes the copy and
  // fails with `failure`; if that cannot be done, the copy stays and the
  // description says where the prior content is.
  [[noreturn]] void restore(const std::string& failure) {
    try {
      if (!file_) file_ = files::open_write(path_);
      if (!tmp_) tmp_ = files::open_read(tmp_path_);
      files::copy_into(tmp_.get(), tmp_path_, file_.get(), path_, meta_);
      files::sync_data(file_.get(), path_);
      file_.close(path_);
      tmp_.reset();
      files::remove(tmp_path_);
    } catch (const std::exception& e) {
      throw Error(failure + "; прежнее содержимое файла находится в " + tmp_path_ + " (" +
                  e.what() + ")");
    }
    throw Error(failure);
  }

  void flush() {
    if (out_.empty()) return;
    pwrite_all(file_.get(), out_.data(), out_.size(), written_, path_);
    written_ += static_cast<off_t>(out_.size());
    out_.clear();
  }

  // Line `line_` has been written up to source offset `end`: the percentage
  // message when its number is a multiple of N. Returns false to stop.
  bool line_done(long long end) {
    bool go_on = true;
    if (line_ == next_report_) {
      flush();
      char pct[32];
      double share = size_ > 0 ? static_cast<double>(end) / static_cast<double>(size_) : 1.0;
      std::snprintf(pct, sizeof pct, "%.1f%%", share * 100.0);
      go_on = progress_(message(pct)) == true;
      // N can change only while the callback runs (a nested handler), so it is
      // read again here rather than for every line.
      chunk_ = lines_chunk();
      next_report_ = (line_ / chunk_ + 1) * chunk_;
    }
    ++line_;
    return go_on;
  }

  // Lines cut in the source bytes (every charset that keeps LF and CR as bytes).
  bool lines_by_bytes() {
    io::PieceReader reader(tmp_.get(), 1 << 20);
    long long offset = 0;
    bool pending_cr = false, line_open = false, any = false;
    for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) {
      any = true;
      const char* p = piece.data();
      const char* end = p + piece.size();
      const char* from = p;
      const char* q = p;
      // Lines between two messages go through the transcoder as one run: only a
      // line that gets a message needs to be written out first.
      auto done = [&](const char* line_end) {
        if (line_ == next_report_) {
          transcoder_->transcode(std::string_view(from, line_end - from), out_, false);
          from = line_end;
        }
        line_open = false;
        return line_done(offset + (line_end - p));
      };
      if (pending_cr) {
        pending_cr = false;
        q = p + (*p == '\n');
        if (!done(q)) return true;
      }
      while (q < end) {
        const char* eol = find_line_end(q, end);
        if (eol == end) {
          line_open = true;
          break;
        }
        if (*eol == '\r' && eol + 1 == end) {
          pending_cr = true;  // a LF may open the next piece
          q = end;
          break;
        }
        q = eol + 1 + (*eol == '\r' && eol[1] == '\n');
        if (!done(q)) return true;
      }
      transcoder_->transcode(std::string_view(from, end - from), out_, false);
      if (out_.size() > (1 << 20)) flush();
      offset += static_cast<long long>(piece.size());
    }
    if (any) transcoder_->transcode({}, out_, true);
    if (pending_cr || line_open) return !line_done(offset);
    return false;
  }

  // Charsets whose lines cannot be cut in the bytes (UTF-16, EBCDIC): lines are
  // cut in the decoded text, and a line counts as read up to the end of the
  // small piece in which it ended.
  bool lines_by_text() {
    io::PieceReader reader(tmp_.get(), 1 << 20);
    codec::Decoder& decoder = transcoder_->decoder();
    codec::Encoder& encoder = transcoder_->encoder();
    codec::Bytes pivot;
    long long offset = 0;
    bool pending_cr = false, line_open = false, any = false;
    auto scan = [&](long long at, bool last) {
      std::string_view text = pivot.view();
      std::size_t from = 0, q = 0;
      auto done = [&](std::size_t line_end) {
        if (line_ == next_report_) {
          encoder.encode(text.substr(from, line_end - from), out_, false);
          from = line_end;
        }
        line_open = false;
        return line_done(at);
      };
      if (pending_cr && !text.empty()) {
        pending_cr = false;
        q = text[0] == '\n';
        if (!done(q)) return false;
      }
      while (q < text.size()) {
        const char* eol = find_line_end(text.data() + q, text.data() + text.size());
        std::size_t e = eol - text.data();
        if (e == text.size()) {
          line_open = true;
          break;
        }
        if (text[e] == '\r' && e + 1 == text.size() && !last) {
          pending_cr = true;
          q = text.size();
          break;
        }
        q = e + 1 + (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n');
        if (!done(q)) return false;
      }
      encoder.encode(text.substr(from), out_, last);
      pivot.clear();
      if (last && (line_open || pending_cr)) return line_done(at);
      return true;
    };
    for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) {
      any = true;
      for (std::size_t i = 0; i < piece.size(); i += 4096) {
        std::string_view sub = piece.substr(i, 4096);
        decoder.decode(sub, pivot, false);
        if (!scan(offset + static_cast<long long>(i + sub.size()), false)) return true;
      }
      if (out_.size() > (1 << 20)) flush();
      offset += static_cast<long long>(piece.size());
    }
    if (!any) return false;
    decoder.decode({}, pivot, true);
    return !scan(offset, true);
  }
  const Velmora& engine_;
  std::string_view enc_from_, enc_to_;
  const std::string& path_;
  bool save_origin_;
  std::string_view origin_ext_;
  std::string backup_;
  const ProgressCallback& progress_;
  const bool allow_loss_, check_only_, bom_only_;
  Look look_;
  std::unique_ptr<codec::Transcoder> transcoder_;
  long long size_ = 0;
  struct stat meta_ {};
  std::string tmp_path_;
  files::Fd tmp_, file_;
  std::unique_ptr<journal::Journal> journal_;
  journal::Begin entry_;
  bool journaled_ = false;
  long long chunk_ = 1, line_ = 0, next_report_ = 0;
  codec::Bytes out_;
  off_t written_ = 0;
};

}  // namespace

Look convert_large(const Large& job, const std::string& path, files::Fd in, const struct stat& meta,
                   const ProgressCallback& progress, const char*& stage) {
  InPlace work(job, path, progress, stage);
  return work.run(std::move(in), meta);
}

}  // namespace in_place

long long parse_whole_number(std::string_view text, std::string_view setting) {
  std::string_view t = velmora::text::trim(text);
  auto bad = [&]() -> long long {
    throw Error("Значение " + std::string(setting) +
                " не является целым числом: " + std::string(text));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return bad();
  long long value = 0;
  bool digit_before = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_' && digit_before && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return bad();
    digit_before = true;
    // Larger values than a file can have stand for "no limit".
    if (value < (1LL << 62)) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string Velmora::backup_name(const std::string& file_path, std::string_view origin_ext) {
  const std::string suffix = origin_ext.empty() ? std::string(".orig") : std::string(origin_ext);
  struct stat st;
  std::string name = file_path + suffix;
  for (unsigned long n = 1; ::lstat(name.c_str(), &st) == 0; ++n)
    name = file_path + "." + std::to_string(n) + suffix;
  return name;
}

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::convert:
      return "convert";
    case Verdict::unchanged:
      return "unchanged";
    case Verdict::already_utf8:
      return "already-utf8";
    case Verdict::binary:
      return "binary";
    case Verdict::lossy:
      return "lossy";
    case Verdict::error:
      break;
  }
  return "error";
}

std::string describe_losses(const Losses& losses) {
  if (losses.total() == 0) return {};
  std::string text = std::to_string(losses.total());
  std::string parts;
  if (losses.unmappable) parts = "нет в конечной кодировке: " + std::to_string(losses.unmappable);
  if (losses.undefined) {
    parts += parts.empty() ? "" : "; ";
    parts += "недопустимы в исходной кодировке: " + std::to_string(losses.undefined);
  }
  return text + " (" + parts + ")";
}

void Velmora::log_or_warn(std::string_view text) const noexcept {
  try {
    log(text);
  } catch (const std::exception& e) {
    std::cerr << "velmora: the conversion log " << log_file << " was not written: " << e.what()
              << std::endl;
  }
}

void Velmora::log(std::string_view text) const {
  std::string line = in_place::valid_utf8(text) + "\n";
  files::Fd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) files::fail(log_file, errno);
  io::write_all(fd.get(), line.data(), line.size());
  fd.close(log_file);
}

}  // namespace velmora
