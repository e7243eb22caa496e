#pragma once

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/files.h"

// The recovery journal: while a file is rewritten in place, a record names it and
// the complete copy of its prior content (a copy beside it, or the record itself),
// so that the next start can put the file back if the process died (or the power
// went) in the middle.
//
// One line per record, appended in one write:
//   B  a conversion begins: the file (absolute path, device, inode, size,
//      modification time), where its copy will be, the backup's working name and
//      the backup's name, the two encoding names. Written before any copy exists,
//      so that a copy cut short by a crash is known and removed.
//   R  the copy is complete and on disk (its path, device and inode). Flushed before
//      the file is opened for writing: without it the file was never touched.
//   P  a small file of a group is about to be rewritten: the record's and the
//      group's ids, the file (absolute path, device, inode, size, modification
//      time, permission bits), the working name of its backup or copy, the two
//      encoding names and the file's whole prior content. On disk before the file
//      is opened for writing (batch.cpp argues the order).
//   D  a conversion, or a whole group (its id), has ended, whatever its outcome.
// B, R and D are the records of 3.1.0, which wrote no others; they are read as
// they were. Fields are separated by TAB, with "%XX" for control bytes and "%";
// the last field is a checksum of the rest of the line, so a line cut short or
// damaged proves nothing.
//
// Every conversion holds a shared flock on the journal; the last one to end, or the
// recovery at start-up, takes it exclusively and removes the journal once nothing in
// it is unfinished. A journal that another running instance holds is left alone.
namespace velmora::journal {

struct Begin {
  std::string id;
  std::string path;
  unsigned long long dev = 0, ino = 0;
  long long size = 0;
  long long mtime_sec = 0, mtime_nsec = 0;
  std::string copy;      // where the complete copy lies: the temporary copy or the backup
  std::string new_copy;  // the backup's working name while it is written, or empty
  std::string backup;    // the backup's name when one was asked for, or empty
  std::string enc_from, enc_to;
};

struct Ready {
  std::string copy;
  unsigned long long dev = 0, ino = 0;
};

struct Prior {
  std::string id, group;
  std::string path;
  unsigned long long dev = 0, ino = 0;
  long long size = 0;
  long long mtime_sec = 0, mtime_nsec = 0;
  unsigned mode = 0;    // permission bits
  std::string working;  // the backup's (or the copy's) working name, or empty
  std::string enc_from, enc_to;
  std::string content;  // the whole prior content
};

struct Contents {
  std::vector<Begin> begun;  // in the order written
  std::map<std::string, Ready> ready;
  std::vector<Prior> priors;  // in the order written
  std::set<std::string> done;
  std::vector<std::size_t> damaged;  // line numbers (from 1) that fail their checksum
  // The last line has no line end: its write never ended, so the step that it
  // would have recorded never began; it is skipped.
  bool cut_short = false;
  bool finished(const Prior& p) const { return done.count(p.id) || done.count(p.group); }
  // Nothing unfinished and nothing doubtful: the journal may go.
  bool settled() const;
};

Contents parse(std::string_view text);

// A fresh random record id.
std::string new_id();

// The journal opened and share-locked for one conversion. Throws Error when it
// cannot be opened, locked or written.
class Journal {
 public:
  explicit Journal(std::string path);
  // Releases the lock; removes the journal when no one else holds it and it is settled.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void begin(const Begin& b);
  // Flushed to disk before it returns.
  void ready(const std::string& id, const std::string& copy, const struct stat& st);
  // The P records of a group, in one write; not flushed.
  void priors(const std::vector<Prior>& records);
  // Not flushed; `sync` makes it durable.
  void done(const std::string& id);
  // fdatasync of the journal.
  void sync();
  // For a flush of the whole file system that holds it.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  void write(const std::string& lines);
  std::string path_;
  files::Fd fd_;
  bool created_ = false, folder_synced_ = false;
  // What this object wrote, and the ids it left unfinished: when the journal is
  // its own (created here, nothing else appended), the tidy-up at the end needs
  // no read of it.
  long long written_ = 0;
  std::set<std::string> open_;
  std::map<std::string, std::vector<std::string>> groups_;
};

// Opens `path` and takes `how` (a flock operation); retries when the name was
// removed or replaced meanwhile, so a lock is never held on a journal that no
// longer has a name. An empty Fd with errno set when it cannot (EWOULDBLOCK when
// LOCK_NB was asked and another holds it; ENOENT without `create`).
files::Fd open_locked(const std::string& path, int how, bool create, bool* created = nullptr);

std::string read_all(int fd, const std::string& path);
// One record as a line: the fields escaped, the checksum, the line end.
std::string line(const std::vector<std::string_view>& fields);
// Appends one record in one write (opened with O_APPEND); throws Error when it fails.
void append(int fd, const std::string& path, const std::vector<std::string>& fields);

// The time field of a log record: the local time now.
std::string local_time_now();

}  // namespace velmora::journal
