// In-place conversion of one file, and the conversion log.
//
// The file keeps its identity: it is written through its own descriptor, never
// replaced. Its prior content is never lost: both names are resolved and
// big_file_lines_chunk is parsed before the file is opened for writing, and a
// failure after that puts the prior content back (from memory on the small-file
// path, from the temporary copy on the large-file path) before it is reported.
//
// Nor does a crash lose it. Before the file is opened for writing, a complete copy
// of it lies beside it (the temporary copy, or the backup on the small-file path
// when one is asked for) and the recovery journal names it; the copy, its folder
// entry and the journal record are on disk first, and the rewritten file is on
// disk before the copy goes or becomes the backup. Whenever the process dies, the
// file holds its old content or its new, or the journal leads the next start to a
// complete copy of the old (recover.cpp).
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
#include "velmora/io.h"
#include "velmora/journal.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

constexpr std::string_view stopped = "Обработка была прервана";
constexpr std::string_view busy = "Файл уже обрабатывается";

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

// `reached` follows the end of what has been written, also when it fails.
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

// The whole file, which measured `size` bytes: one byte more means it changed, and
// a file that never ends is not read on.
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

// One call of convert_file: the steps, and the stage reached for the diagnostic.
class InPlace {
 public:
  InPlace(const Velmora& engine, std::string_view enc_from, std::string_view enc_to,
          const std::string& path, bool save_origin, std::string_view origin_ext,
          const ProgressCallback& progress)
      : engine_(engine),
        enc_from_(enc_from),
        enc_to_(enc_to),
        path_(path),
        save_origin_(save_origin),
        backup_(path + (origin_ext.empty() ? std::string(".orig") : std::string(origin_ext))),
        progress_(progress) {}

  const char* stage = "measuring the file";

  void run() {
    files::Fd in = files::open_read(path_);
    meta_ = files::stat_of(in.get(), path_);
    size_ = meta_.st_size;
    const std::pair<unsigned long long, unsigned long long> id{meta_.st_dev, meta_.st_ino};
    if (!engine_.busy_files.insert(id).second) throw Error(std::string(busy));
    struct Release {
      InPlace& work;
      std::pair<unsigned long long, unsigned long long> id;
      ~Release() {
        work.end_journal();
        work.journal_.reset();
        work.engine_.busy_files.erase(id);
      }
    } release{*this, id};
    stage = "reading big_file_size";
    long long big = parse_whole_number(engine_.config.get("big_file_size"), "big_file_size");
    stage = "resolving the encodings";
    transcoder_ = std::make_unique<codec::Transcoder>(
        enc_from_ == Velmora::utf8_encoding ? codec::make_utf8_bom_decoder()
                                            : codec::make_decoder(enc_from_),
        enc_to_ == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder()
                                              : codec::make_encoder(enc_to_));
    if (size_ > big)
      large(std::move(in));
    else
      small(std::move(in));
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

  // The backup is put in place only after the file has been rewritten (large
  // path): a name that cannot take it must fail the call while the file is untouched.
  void check_backup_place() const {
    if (!save_origin_) return;
    struct stat st;
    if (::lstat(backup_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) files::fail(backup_, EISDIR);
    std::size_t slash = backup_.rfind('/');
    std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (backup_.size() - name_start > NAME_MAX) files::fail(backup_, ENAMETOOLONG);
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : backup_.substr(0, slash);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      files::fail(folder, errno);
  }

  // A copy of the prior content that outlives the process, made before the file is
  // opened for writing: the backup (as_backup) or a temporary copy, named in the
  // journal before it exists and on disk, with its record, before this returns.
  // The temporary copy stays open in tmp_ for the large path to read.
  void make_copy(int src, bool as_backup) {
    open_journal();
    const std::string abs_path = files::absolute(path_);
    for (int attempt = 0;; ++attempt) {
      std::string name = as_backup ? files::free_name(backup_, files::new_suffix)
                                   : files::free_name(path_, tmp_suffix);
      entry_ = {journal::new_id(),
                abs_path,
                static_cast<unsigned long long>(meta_.st_dev),
                static_cast<unsigned long long>(meta_.st_ino),
                meta_.st_size,
                meta_.st_mtim.tv_sec,
                meta_.st_mtim.tv_nsec,
                files::absolute(as_backup ? backup_ : name),
                as_backup ? files::absolute(name) : std::string(),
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
      files::sync(tmp_.get(), tmp_path_);
      if (as_backup) {
        files::rename_over(tmp_path_, backup_);
        tmp_path_ = backup_;
        copy_is_backup_ = true;
      }
      files::sync_folder_of(tmp_path_);
      if (journal_) {
        struct stat st = files::stat_of(tmp_.get(), tmp_path_);
        // Without this record on disk the next start would take the file for untouched.
        journal_->ready(entry_.id, files::absolute(tmp_path_), st);
      }
    } catch (...) {
      // A finished backup of the untouched file stays, as the user asked for one.
      drop_copy_quietly();
      throw;
    }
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

  // The file was not touched: a temporary copy is of no use (a backup stays).
  void drop_copy_quietly() {
    tmp_.reset();
    if (!copy_is_backup_) ::unlink(tmp_path_.c_str());
  }

  // Removes the temporary copy once the file no longer needs it.
  void drop_copy() {
    tmp_.reset();
    if (copy_is_backup_) return;
    stage = "removing the temporary copy";
    files::remove(tmp_path_);
  }

  void small(files::Fd in) {
    check_backup_place();
    stage = save_origin_ ? "making the backup" : "making the temporary copy";
    make_copy(in.get(), save_origin_);
    tmp_.reset();
    std::string prior;
    codec::Bytes out;
    files::Fd file;
    try {
      stage = "reading the file";
      prior = read_all(in.get(), path_, size_);
      in.close(path_);
      transcoder_->transcode(prior, out, true);
      stage = "opening the file for writing";
      file = files::open_write(path_);
    } catch (...) {
      drop_copy_quietly();
      throw;
    }

    stage = "writing the file";
    std::size_t reached = 0;
    bool cut = false;
    try {
      // Written over the old bytes and cut to length afterwards: putting the prior
      // content back then needs no space that the file did not already hold.
      pwrite_all(file.get(), out.data(), out.size(), 0, path_, reached);
      cut = true;
      if (::ftruncate(file.get(), static_cast<off_t>(out.size())) != 0) files::fail(path_, errno);
      files::sync_data(file.get(), path_);
      file.close(path_);
    } catch (const std::exception& e) {
      std::string failure = e.what();
      try {
        if (!file) file = files::open_write(path_);
        // Before the cut, nothing past what the failed write reached was touched.
        std::size_t back = cut ? prior.size() : std::min(reached, prior.size());
        pwrite_all(file.get(), prior.data(), back, 0, path_);
        if (::ftruncate(file.get(), static_cast<off_t>(prior.size())) != 0)
          files::fail(path_, errno);
        struct timespec times[2] = {meta_.st_atim, meta_.st_mtim};
        if (::futimens(file.get(), times) != 0) files::fail(path_, errno);
        files::sync_data(file.get(), path_);
        file.close(path_);
      } catch (const std::exception& again) {
        throw Error(failure + "; прежнее содержимое файла находится в " + tmp_path_ + " (" +
                    again.what() + ")");
      }
      drop_copy_quietly();
      throw Error(failure);
    }
    drop_copy();
  }

  void large(files::Fd src) {
    stage = "making the temporary copy";
    progress_(message("создание временной копии"));
    check_backup_place();
    make_copy(src.get(), false);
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
      files::rename_over(tmp_path_, backup_);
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
  std::string backup_;
  const ProgressCallback& progress_;
  std::unique_ptr<codec::Transcoder> transcoder_;
  long long size_ = 0;
  struct stat meta_ {};
  std::string tmp_path_;
  files::Fd tmp_, file_;
  bool copy_is_backup_ = false;
  std::unique_ptr<journal::Journal> journal_;
  journal::Begin entry_;
  bool journaled_ = false;
  long long chunk_ = 1, line_ = 0, next_report_ = 0;
  codec::Bytes out_;
  off_t written_ = 0;
};

}  // namespace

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

Result Velmora::convert_file(std::string_view enc_from, std::string_view enc_to,
                             const std::string& file_path, bool save_origin,
                             std::string_view origin_ext,
                             const ProgressCallback& progress_callback) const {
  std::string record = journal::local_time_now() + "\t" + std::string(enc_from) + " → " +
                       std::string(enc_to) + "\t" + file_path;
  if (!state_folder.empty() && ::access(state_folder.c_str(), F_OK) != 0) {
    try {
      config::make_folders(state_folder);
    } catch (const std::exception& e) {
      std::cerr << "velmora: " << e.what() << std::endl;  // the log and the journal then fail
    }
  }
  Result result;
  InPlace work(*this, enc_from, enc_to, file_path, save_origin, origin_ext, progress_callback);
  std::string kind;
  try {
    work.run();
    result.success = true;
  } catch (const Error& e) {
    result.error = e.what();
    kind = "Error";
  } catch (const std::exception& e) {
    result.error = e.what();
    kind = typeid(e).name();
  } catch (...) {
    result.error = "неизвестная ошибка";
    kind = "unknown";
  }
  if (result.success) {
    record += "\tsuccess";
  } else {
    std::cerr << "velmora: convert_file " << file_path << ": " << kind << " while " << work.stage
              << ": " << *result.error << std::endl;
    record += "\tfail\t" + *result.error;
  }
  log_or_warn(record);
  return result;
}

Result Velmora::remove_bom(const std::string& file_path,
                           const ProgressCallback& progress_callback) const {
  return convert_file(utf8_encoding, utf8_encoding, file_path, false, "", progress_callback);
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
  std::string line = valid_utf8(text) + "\n";
  files::Fd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) files::fail(log_file, errno);
  io::write_all(fd.get(), line.data(), line.size());
  fd.close(log_file);
}

}  // namespace velmora
