// Recovery of conversions that a previous run left unfinished (the process was
// killed, the window crashed, the power went). A file is put back only from a copy
// that proves complete: the one the journal's flushed R record names (same device
// and inode), of the size and modification time that the file had before; or the
// prior content that a P record holds, which its checksum proves. Whatever cannot
// be proven is left as it is and reported.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "config/error.h"
#include "velmora/files.h"
#include "velmora/journal.h"
#include "velmora/velmora.h"

namespace velmora {

namespace {

constexpr std::string_view interrupted = "Обработка была прервана";

struct Outcome {
  bool restored = false;
  bool left = false;  // could not be put back: reported, nothing touched
  std::string description;
};

// A leftover that the journal names: removed when it is a regular file.
void remove_leftover(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(path.c_str()) != 0)
    std::cerr << "velmora: восстановление: не удалось удалить " << path << ": "
              << system_error_text(errno) << std::endl;
}

// `doubtful`: a damaged line may have been this record's R.
Outcome recover_one(const journal::Begin& b, const journal::Ready* r, bool doubtful) {
  if (!r && doubtful) {
    return {false, true,
            std::string(interrupted) + "; журнал повреждён, файл и копия " + b.copy +
                " оставлены как есть"};
  }
  if (!r) {
    // The copy was still being made: the file was never opened for writing.
    if (b.copy != b.backup) remove_leftover(b.copy);
    remove_leftover(b.new_copy);
    return {false, false, std::string(interrupted) + " до изменения файла; файл не изменён"};
  }
  const std::string left_as_is = std::string(interrupted) + "; файл не восстановлен: ";
  // The copy may have moved on to the backup's name; its inode tells it.
  std::string at;
  files::Fd copy;
  struct stat cst {};
  for (const std::string& candidate : {r->copy, b.backup, b.new_copy, b.copy}) {
    if (candidate.empty()) continue;
    files::Fd fd(::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (fd && ::fstat(fd.get(), &cst) == 0 && S_ISREG(cst.st_mode) && cst.st_dev == r->dev &&
        cst.st_ino == r->ino) {
      at = candidate;
      copy = std::move(fd);
      break;
    }
  }
  if (!copy)
    return {false, true,
            left_as_is + "копия прежнего содержимого " + r->copy +
                " не найдена, файл оставлен как есть"};
  if (cst.st_size != b.size || cst.st_mtim.tv_sec != b.mtime_sec ||
      cst.st_mtim.tv_nsec != b.mtime_nsec) {
    return {false, true,
            left_as_is + "копия " + at + " неполна или изменена, файл и копия оставлены как есть"};
  }
  const std::string kept = "; прежнее содержимое находится в " + at;
  files::Fd file(::open(b.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat fst {};
  if (!file || ::fstat(file.get(), &fst) != 0)
    return {false, true, left_as_is + b.path + ": " + system_error_text(errno) + kept};
  if (!S_ISREG(fst.st_mode) || fst.st_dev != b.dev || fst.st_ino != b.ino)
    return {false, true, left_as_is + b.path + " заменён другим файлом" + kept};
  try {
    struct stat meta = cst;
    meta.st_uid = fst.st_uid;  // the file keeps its owner
    meta.st_gid = fst.st_gid;
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      files::fail(b.path, errno);
    files::copy_into(copy.get(), at, file.get(), b.path, meta);
    files::sync_data(file.get(), b.path);
    file.close(b.path);
  } catch (const std::exception& e) {
    return {false, true, left_as_is + e.what() + kept};
  }
  copy.reset();
  if (at != b.backup) remove_leftover(at);
  return {true, false, "Файл восстановлен после прерванной обработки"};
}

// The prior content of a file that cannot be put back, beside it under a free
// name: the journal that holds it is about to go. Empty when it cannot be written.
std::string keep_beside(const journal::Prior& p) {
  try {
    std::string name = files::free_name(p.path, [] { return ".tmp." + files::random_hex3(); });
    files::Fd fd = files::create_new(name);
    if (!fd) files::fail(name, EEXIST);
    std::size_t at = 0;
    while (at < p.content.size()) {
      ssize_t n = ::write(fd.get(), p.content.data() + at, p.content.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) files::fail(name, errno);
      at += static_cast<std::size_t>(n);
    }
    files::sync_data(fd.get(), name);
    fd.close(name);
    files::sync_folder_of(name);
    return name;
  } catch (const std::exception& e) {
    std::cerr << "velmora: восстановление: не удалось сохранить прежнее содержимое " << p.path
              << " рядом с ним: " << e.what() << std::endl;
    return {};
  }
}

// A working file that the record names is ours only while its bytes are a part of
// the prior content (a backup or a copy being written): then it goes.
void remove_working(const journal::Prior& p) {
  if (p.working.empty()) return;
  files::Fd fd(::open(p.working.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(p.content.size()))
    return;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != st.st_size ||
      p.content.compare(0, bytes.size(), bytes) != 0)
    return;
  fd.reset();
  remove_leftover(p.working);
}

// `kept` is cleared when the prior content could be put nowhere: the journal must
// then stay, as it is its only copy.
Outcome recover_prior(const journal::Prior& p, bool& kept) {
  remove_working(p);
  const std::string left_as_is = std::string(interrupted) + "; файл не восстановлен: ";
  auto elsewhere = [&](const std::string& why) -> Outcome {
    std::string copy = keep_beside(p);
    if (copy.empty()) {
      kept = false;
      return {false, true, left_as_is + why + "; прежнее содержимое осталось в журнале"};
    }
    return {false, true, left_as_is + why + "; прежнее содержимое находится в " + copy};
  };
  files::Fd file(::open(p.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0)
    return elsewhere(p.path + ": " + system_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != p.dev || st.st_ino != p.ino)
    return elsewhere(p.path + " заменён другим файлом");
  try {
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      files::fail(p.path, errno);
    // Untouched (the crash came before the rewrite): nothing to write, and the
    // file keeps its times.
    if (st.st_size == static_cast<off_t>(p.content.size())) {
      std::string now(p.content.size(), '\0');
      std::size_t got = 0;
      while (got < now.size()) {
        ssize_t n = ::pread(file.get(), now.data() + got, now.size() - got, got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == now.size() && now == p.content)
        return {false, false, std::string(interrupted) + " до изменения файла; файл не изменён"};
    }
    std::size_t at = 0;
    while (at < p.content.size()) {
      ssize_t n = ::pwrite(file.get(), p.content.data() + at, p.content.size() - at, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) files::fail(p.path, errno);
      at += static_cast<std::size_t>(n);
    }
    if (::ftruncate(file.get(), static_cast<off_t>(p.content.size())) != 0)
      files::fail(p.path, errno);
    // The content is what is restored; the bits and the time follow where the
    // file's owner lets us (a conversion never changed the bits).
    if ((st.st_mode & 07777) != (p.mode & 07777)) (void)::fchmod(file.get(), p.mode & 07777);
    struct timespec times[2] = {{0, UTIME_OMIT}, {p.mtime_sec, p.mtime_nsec}};
    (void)::futimens(file.get(), times);
    files::sync_data(file.get(), p.path);
    file.close(p.path);
  } catch (const std::exception& e) {
    return elsewhere(e.what());
  }
  return {true, false, "Файл восстановлен после прерванной обработки"};
}

}  // namespace

Recovery Velmora::recover() const {
  Recovery result;
  files::Fd fd = journal::open_locked(journal_file, LOCK_EX | LOCK_NB, false);
  if (!fd) {
    if (errno == EWOULDBLOCK) {
      result.journal_busy = true;
      std::cerr << "velmora: журнал восстановления " << journal_file
                << " занят другой работающей копией программы и оставлен как есть" << std::endl;
    } else if (errno != ENOENT) {
      std::cerr << "velmora: не удалось прочитать журнал восстановления " << journal_file << ": "
                << system_error_text(errno) << std::endl;
    }
    return result;
  }
  journal::Contents contents;
  try {
    contents = journal::parse(journal::read_all(fd.get(), journal_file));
  } catch (const std::exception& e) {
    std::cerr << "velmora: не удалось прочитать журнал восстановления: " << e.what() << std::endl;
    return result;
  }
  for (std::size_t line : contents.damaged) {
    std::cerr << "velmora: журнал восстановления " << journal_file << ", строка " << line
              << ": запись повреждена и пропущена" << std::endl;
    result.reports.push_back(journal_file + ":" + std::to_string(line) +
                             "\tзапись повреждена и пропущена");
    ++result.not_restored;
  }
  if (contents.cut_short) {
    // Its write never ended, and each step flushes its record before it goes on:
    // what that line would have said had not happened yet.
    std::cerr << "velmora: журнал восстановления " << journal_file
              << ": последняя запись оборвана и пропущена" << std::endl;
  }
  for (const journal::Begin& b : contents.begun) {
    if (contents.done.count(b.id)) continue;
    auto ready = contents.ready.find(b.id);
    Outcome o = recover_one(b, ready == contents.ready.end() ? nullptr : &ready->second,
                            !contents.damaged.empty());
    result.restored += o.restored;
    result.not_restored += o.left;
    result.reports.push_back(b.path + "\t" + o.description);
    std::string record = journal::local_time_now() + "\t" + b.enc_from + " → " + b.enc_to + "\t" +
                         b.path + "\tfail\t" + o.description;
    log_or_warn(record);
    // Done at once, so that a crash in the middle of the recovery does not repeat it.
    try {
      journal::append(fd.get(), journal_file, {"D", b.id});
    } catch (const std::exception&) {
      // Removing the journal below settles it all the same.
    }
  }
  bool kept = true;
  for (const journal::Prior& p : contents.priors) {
    if (contents.finished(p)) continue;
    Outcome o = recover_prior(p, kept);
    result.restored += o.restored;
    result.not_restored += o.left;
    result.reports.push_back(p.path + "\t" + o.description);
    log_or_warn(journal::local_time_now() + "\t" + p.enc_from + " → " + p.enc_to + "\t" + p.path +
                "\tfail\t" + o.description);
    if (!kept) continue;
    try {
      journal::append(fd.get(), journal_file, {"D", p.id});
    } catch (const std::exception&) {
    }
  }
  if (!kept) {
    // Its records hold prior content that could be put nowhere else: the next
    // start tries again.
    std::cerr << "velmora: журнал восстановления " << journal_file
              << " хранит прежнее содержимое, которое не удалось вернуть, и оставлен на месте"
              << std::endl;
    return result;
  }
  struct stat mine, named;
  if (::fstat(fd.get(), &mine) == 0 && ::stat(journal_file.c_str(), &named) == 0 &&
      mine.st_ino == named.st_ino && mine.st_dev == named.st_dev &&
      ::unlink(journal_file.c_str()) != 0) {
    std::cerr << "velmora: не удалось удалить журнал восстановления " << journal_file << ": "
              << system_error_text(errno) << std::endl;
  }
  return result;
}

}  // namespace velmora
