/*
 * Turns recovery records into self-checking text lines and back, and manages the locked file that
 * holds them. Writing goes from begin, ready, priors or done through line, which escapes the
 * fields and adds the checksum, to a single appending write; parse reverses this and sorts the
 * records into Contents. A Journal takes a shared lock when it opens and tracks the ids still
 * open, so that its destructor can tell whether the file may be removed.
 */
#include "velmora/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "config/error.h"
#include "velmora/velmora.h"

namespace velmora::journal {

namespace {

// Bytes from 0x80 up count as plain, so UTF-8 paths and content pass unchanged. TAB and newline do
// not (a TAB becomes %09), which lets split and parse cut on them without looking at escapes.
bool plain(unsigned char c) {
  return c >= 0x20 && c != 0x7F && c != '%';
}

// Runs of plain bytes are copied whole: a record may hold a file's whole content.
void escape_into(std::string& out, std::string_view field) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char* p = field.data();
  const char* end = p + field.size();
  while (p < end) {
    const char* q = p;
    while (q < end && plain(static_cast<unsigned char>(*q))) ++q;
    out.append(p, q);
    if (q == end) break;
    auto c = static_cast<unsigned char>(*q);
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
    p = q + 1;
  }
}

// Strict reverse of escape_into: each % needs two hex digits after it, so "%4" and "%4G" fail. On
// false, out holds only the part decoded so far.
bool unescape(std::string_view field, std::string& out) {
  out.clear();
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    std::size_t pct = field.find('%', i);
    if (pct == std::string_view::npos) pct = field.size();
    out.append(field.data() + i, pct - i);
    if (pct == field.size()) break;
    unsigned value = 0;
    if (pct + 2 >= field.size()) return false;
    auto [p, ec] = std::from_chars(field.data() + pct + 1, field.data() + pct + 3, value, 16);
    if (ec != std::errc() || p != field.data() + pct + 3) return false;
    out += static_cast<char>(value);
    i = pct + 3;
  }
  return true;
}

// FNV-1a: enough to tell a line that was written whole from one that was not.
std::string checksum(std::string_view text) {
  unsigned long long h = 14695981039346656037ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  // Sixteen digits with leading zeros, so that parse_line can compare the sums as text; the extra
  // byte is for the terminator.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", h);
  return out;
}

// Keeps empty fields, so positions stay fixed: "B", TAB, TAB, "x" gives three fields. Even an
// empty line gives one field, which makes f[0] in parse_line valid.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

template <typename T>
bool number(std::string_view text, T& value) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && p == text.data() + text.size();
}

// One line without its line end; false when it does not prove itself.
bool parse_line(std::string_view line, Contents& into) {
  std::size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || checksum(line.substr(0, tab)) != line.substr(tab + 1))
    return false;
  std::vector<std::string_view> f = split(line.substr(0, tab));
  if (f[0] == "B" && f.size() == 12) {
    Begin b;
    // The time is two whole numbers around a dot, not a decimal: 1700000000.5 means 5 nanoseconds
    // past that second, as begin writes no leading zeros.
    std::size_t dot = f[6].find('.');
    if (dot == std::string_view::npos || !unescape(f[1], b.id) || !unescape(f[2], b.path) ||
        !number(f[3], b.dev) || !number(f[4], b.ino) || !number(f[5], b.size) ||
        !number(f[6].substr(0, dot), b.mtime_sec) || !number(f[6].substr(dot + 1), b.mtime_nsec) ||
        !unescape(f[7], b.copy) || !unescape(f[8], b.new_copy) || !unescape(f[9], b.backup) ||
        !unescape(f[10], b.enc_from) || !unescape(f[11], b.enc_to))
      return false;
    into.begun.push_back(std::move(b));
    return true;
  }
  if (f[0] == "R" && f.size() == 5) {
    std::string id;
    Ready r;
    if (!unescape(f[1], id) || !unescape(f[2], r.copy) || !number(f[3], r.dev) ||
        !number(f[4], r.ino))
      return false;
    into.ready[id] = std::move(r);
    return true;
  }
  if (f[0] == "P" && f.size() == 14) {
    Prior r;
    std::size_t dot = f[7].find('.');
    if (dot == std::string_view::npos || !unescape(f[1], r.id) || !unescape(f[2], r.group) ||
        !unescape(f[3], r.path) || !number(f[4], r.dev) || !number(f[5], r.ino) ||
        !number(f[6], r.size) || !number(f[7].substr(0, dot), r.mtime_sec) ||
        !number(f[7].substr(dot + 1), r.mtime_nsec) || !number(f[8], r.mode) ||
        !unescape(f[9], r.working) || !unescape(f[10], r.enc_from) || !unescape(f[11], r.enc_to) ||
        !unescape(f[12], r.content) || static_cast<long long>(r.content.size()) != r.size ||
        f[13] != "end")
      return false;
    into.priors.push_back(std::move(r));
    return true;
  }
  if (f[0] == "D" && f.size() == 2) {
    std::string id;
    if (!unescape(f[1], id)) return false;
    into.done.insert(std::move(id));
    return true;
  }
  return false;
}

}  // namespace

// A last line that was cut short does not stand in the way, but one damaged line does, since it
// may be a record whose end is still owed.
bool Contents::settled() const {
  if (!damaged.empty()) return false;
  for (const Begin& b : begun)
    if (!done.count(b.id)) return false;
  for (const Prior& p : priors)
    if (!finished(p)) return false;
  return true;
}

Contents parse(std::string_view text) {
  Contents c;
  std::size_t start = 0, number = 0;
  while (start < text.size()) {
    ++number;
    std::size_t end = text.find('\n', start);
    // In "x\ny" the second line is cut short: it is neither parsed nor listed as damaged.
    if (end == std::string_view::npos) {
      c.cut_short = true;
      break;
    }
    if (!parse_line(text.substr(start, end - start), c)) c.damaged.push_back(number);
    start = end + 1;
  }
  return c;
}

std::string new_id() {
  unsigned long long v;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) {
    // Fallback when the kernel gives no random bytes: the process id in the upper half, the time
    // in the lower, and a counter so that two ids within one second differ.
    static unsigned long long counter = 0;
    v = (static_cast<unsigned long long>(::getpid()) << 32) ^
        static_cast<unsigned long long>(::time(nullptr)) ^ ++counter;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", v);
  return out;
}

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string read_all(int fd, const std::string& path) {
  std::string text;
  char buf[1 << 14];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0) return text;
    text.append(buf, n);
    at += n;
  }
}

// flock locks the open file, not its name, so the name has to be checked after the lock is held.
// Until then another process may have removed the journal, and records written to it would be lost
// to the next start. Only with create does the loop go round again.
files::Fd open_locked(const std::string& path, int how, bool create, bool* created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool made = false;
    int fd = -1;
    if (create) {
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      made = fd >= 0;
      if (fd < 0 && errno != EEXIST) return files::Fd();
    }
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0 && create && errno == ENOENT) continue;  // removed between the two opens
      if (fd < 0) return files::Fd();
    }
    files::Fd f(fd);
    int rc;
    while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return files::Fd();
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0) return files::Fd();
    if (!S_ISREG(mine.st_mode)) {
      errno = EINVAL;
      return files::Fd();
    }
    // The one that removed it held it exclusively; it has no name any more.
    if (mine.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 || named.st_ino != mine.st_ino ||
        named.st_dev != mine.st_dev) {
      if (!create) {
        errno = ENOENT;
        return files::Fd();
      }
      continue;
    }
    if (created) *created = made;
    return f;
  }
  errno = EAGAIN;
  return files::Fd();
}

Journal::Journal(std::string path) : path_(std::move(path)) {
  fd_ = open_locked(path_, LOCK_SH, true, &created_);
  if (!fd_) files::fail(path_, errno);
}

Journal::~Journal() {
  if (!fd_) return;
  try {
    // Turns the shared lock into an exclusive one without waiting. While another conversion still
    // holds the journal this fails, and the removal is left to that one.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat mine, named;
    if (::fstat(fd_.get(), &mine) != 0) return;
    // Created here and grown only by this object: its own records tell.
    bool settled = created_ && mine.st_size == written_
                       ? open_.empty()
                       : parse(read_all(fd_.get(), path_)).settled();
    // The name is compared with the open file so that a different journal now under this path is
    // left alone.
    if (settled && ::stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev)
      ::unlink(path_.c_str());
  } catch (const std::exception& e) {
    std::cerr << "velmora: the recovery journal " << path_ << " was not tidied: " << e.what()
              << std::endl;
  }
}

std::string line(const std::vector<std::string_view>& fields) {
  std::size_t size = 0;
  for (std::string_view f : fields) size += f.size() + 1;
  std::string text;
  text.reserve(size + size / 8 + 20);
  for (std::string_view f : fields) {
    // Relies on a non-empty first field, the type letter; after an empty one the separator would
    // be lost.
    if (!text.empty()) text += '\t';
    escape_into(text, f);
  }
  // The right side is evaluated first, so the sum covers the text before this TAB, just where
  // parse_line splits it off.
  text += '\t' + checksum(text) + '\n';
  return text;
}

namespace {

void write_line(int fd, const std::string& path, const std::string& text) {
  // One write: a crash leaves the line whole or cut short, never mixed with another.
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) files::fail(path, errno);
  // A short write is not continued: with O_APPEND another process's line could land between the
  // halves. It is reported as a full disk.
  if (static_cast<std::size_t>(n) != text.size()) files::fail(path, ENOSPC);
}

}  // namespace

void append(int fd, const std::string& path, const std::vector<std::string>& fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  write_line(fd, path, line(views));
}

void Journal::write(const std::string& lines) {
  try {
    write_line(fd_.get(), path_, lines);
  } catch (...) {
    written_ = -1;  // what a failed write left is not known
    throw;
  }
  // Stays at -1 after a failure, which no file size equals, so the destructor then parses the
  // journal instead of relying on open_.
  if (written_ >= 0) written_ += static_cast<long long>(lines.size());
}

void Journal::begin(const Begin& b) {
  std::string size = std::to_string(b.size), dev = std::to_string(b.dev),
              ino = std::to_string(b.ino),
              mtime = std::to_string(b.mtime_sec) + "." + std::to_string(b.mtime_nsec);
  // Not flushed here: the sync in ready takes this record to disk along with R.
  write(line({"B", b.id, b.path, dev, ino, size, mtime, b.copy, b.new_copy, b.backup, b.enc_from,
              b.enc_to}));
  open_.insert(b.id);
}

void Journal::ready(const std::string& id, const std::string& copy, const struct stat& st) {
  write(line({"R", id, copy, std::to_string(st.st_dev), std::to_string(st.st_ino)}));
  files::sync_data(fd_.get(), path_);
  // A new file's name lives in its folder, so a journal made here needs the folder flushed too,
  // once. Otherwise a power loss could leave R on disk with no name to find it by.
  if (created_ && !folder_synced_) files::sync_folder_of(path_);
  folder_synced_ = true;
}

void Journal::priors(const std::vector<Prior>& records) {
  std::string lines;
  for (const Prior& p : records) {
    std::string dev = std::to_string(p.dev), ino = std::to_string(p.ino),
                size = std::to_string(p.size),
                mtime = std::to_string(p.mtime_sec) + "." + std::to_string(p.mtime_nsec),
                mode = std::to_string(p.mode);
    // "end" last: a field that the checksum covers after the content.
    lines += line({"P", p.id, p.group, p.path, dev, ino, size, mtime, mode, p.working, p.enc_from,
                   p.enc_to, p.content, "end"});
  }
  write(lines);
  for (const Prior& p : records) groups_[p.group].push_back(p.id), open_.insert(p.id);
}

// Takes a conversion's id or a group's. For group g with files a and b, one D record naming g
// closes both: the first erase finds nothing, then the map gives a and b. If the write throws, the
// ids stay open.
void Journal::done(const std::string& id) {
  write(line({"D", id}));
  open_.erase(id);
  auto group = groups_.find(id);
  if (group == groups_.end()) return;
  for (const std::string& member : group->second) open_.erase(member);
  groups_.erase(group);
}

void Journal::sync() {
  files::sync_data(fd_.get(), path_);
}

}  // namespace velmora::journal
