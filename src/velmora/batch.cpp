// The batch: every file of a files tab's, a BOM tab's or velmora-transcode's run
// goes through it, and small files are rewritten in groups.
//
// Group commit. Making a file's rewrite crash-safe on its own costs several
// flushes (its copy, the copy's folder, the journal record, the rewritten file),
// and on a disk a flush costs milliseconds, on a USB stick tens. A group of small
// files shares its flushes instead: three for the whole group, whatever its size.
// The order of the steps, and why a crash or a power cut at any instant leaves
// every file of the group wholly old or wholly new once the next start has run the
// recovery (recover.cpp):
//
//  1. One journal record (P) per file, all in one write: the file's whole prior
//     content, its identity (device, inode), size, modification time and
//     permission bits, and the working name of its backup. Then each backup is
//     written under that working name (created exclusively, so it is ours). No
//     file has been opened for writing yet: a crash here leaves every file as it
//     was, and the recovery, finding each file equal to its prior content, leaves
//     it alone and removes a working copy only when its bytes are a prefix of the
//     prior content (so only what we wrote).
//  2. Flush 1: syncfs of the journal's file system and of every file system that
//     holds a backup. Once it returns, every file's prior content is on disk in a
//     record that proves itself by its checksum, and every backup's bytes are.
//  3. Each file is checked to be still the one that was read (same inode, size
//     and modification time), its backup renamed from the working name to its
//     final one (never over an existing name: the next free number then), and the
//     file rewritten in place, without a flush. From the first byte written on, a
//     crash finds the P records on disk without a done mark: the recovery writes
//     each file's prior content back (when its name still leads to the same
//     inode), whatever part of the rewrite reached the disk. A renamed backup
//     cannot be cut short by a power cut: its bytes were on disk before its name.
//  4. Flush 2: syncfs of every file system of the group's files. The rewrites and
//     the renames are on disk; a crash now still rolls the whole group back.
//  5. The done mark (D with the group's id), then flush 3: fdatasync of the
//     journal. Only when it has returned can no recovery undo the group: the mark
//     is on disk, and it was written after the rewrites were. So only then are the
//     results logged and handed over: a success is never logged for a rewrite that
//     a recovery could still undo.
// A failure of a flush or of the mark puts every rewritten file of the group back
// from memory and fails the group; a failure of one file's rewrite puts that file
// back and fails it alone. syncfs reports write-back errors since Linux 5.8.
//
// Without a journal (it cannot be opened) each file gets a copy of its prior
// content beside it instead, as working file; the copies go after flush 2. A crash
// then leaves the copy beside the file for the user, as before there was a journal.
//
// Large files (above big_file_size) are not held in memory: each takes the
// streamed path on its own (convert_file.cpp), after the group before it has
// committed, so that records and results stay in the order of the files.
#include "velmora/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <typeinfo>

#include "config/config.h"
#include "velmora/files.h"
#include "velmora/in_place.h"
#include "velmora/journal.h"

namespace velmora {

namespace {

constexpr std::size_t head_size = 1 << 20;

std::string tmp_suffix() {
  return ".tmp." + files::random_hex3();
}

// At most `limit` bytes from the start of an open file.
std::string read_head(int fd, const std::string& path, std::size_t limit) {
  std::string head(limit, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) files::fail(path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// The owner and group (where allowed), the permission bits and the times of `meta`.
void give_meta(int fd, const std::string& path, const struct stat& meta) {
  // Before the mode: a change of owner clears the set-user-ID bits.
  if (::fchown(fd, meta.st_uid, meta.st_gid) != 0) (void)::fchown(fd, -1, meta.st_gid);
  if (::fchmod(fd, meta.st_mode & 07777) != 0) files::fail(path, errno);
  struct timespec times[2] = {meta.st_atim, meta.st_mtim};
  if (::futimens(fd, times) != 0) files::fail(path, errno);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Renames `from` to the first free backup name of `path`, never over another file.
std::string rename_to_backup(const std::string& from, const std::string& path,
                             std::string_view origin_ext) {
  for (int attempt = 0;; ++attempt) {
    std::string name = Velmora::backup_name(path, origin_ext);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno == EEXIST && attempt < 100) continue;  // taken since it was found free
    files::rename_new(from, name);                   // a file system without the flag
    return name;
  }
}

}  // namespace

struct Batch::File {
  std::string path;
  std::string time;  // when the file was taken: the log record's time
  std::string from;  // the source name that the log record gives
  Result result;
  std::string kind;  // the kind of an unexpected failure, for the diagnostic
  const char* stage = "measuring the file";
  FileId id{};
  bool busy = false;  // holds the file in engine.busy_files
  // A member of the group: rewritten when the group commits.
  bool member = false;
  struct stat meta {};
  std::string prior;
  codec::Bytes out;
  std::string working;  // where its backup (or, without a journal, its copy) is written first
  bool working_made = false;
  std::string record;  // the id of its P record
  std::string backup;  // its backup's final name, once renamed
  // Its rewrite failed and its prior content could not be put back: that content
  // is kept where the message says (its record stays unfinished, its copy stays).
  bool unrestored = false;
  files::Fd work;        // the working file, open until flush 1
  files::Fd file;        // the file, open for writing from its check until flush 2
  bool touched = false;  // opened for writing and written to: a roll-back puts it back

  void fail(const std::string& error, const char* what_kind) {
    result.success = false;
    result.verdict = Verdict::error;
    result.error = error;
    if (what_kind) kind = what_kind;
  }
};

namespace {

// The result of a file that the look decided.
void settle(Result& r, const in_place::Look& look, bool allow_loss) {
  r.verdict = look.verdict;
  r.losses = look.losses;
  switch (look.verdict) {
    case Verdict::convert:
      r.success = true;
      break;
    case Verdict::unchanged:
      r.success = true;
      r.note = look.reason;
      break;
    case Verdict::lossy:
      r.success = allow_loss;
      (r.success ? r.note : r.error.emplace()) = look.reason;
      break;
    default:
      r.error = look.reason;
  }
}

// Files that a batch counts as handled: each is converted once, however reached.
bool handled(const Result& r) {
  return r.verdict != Verdict::error && r.verdict != Verdict::binary &&
         r.verdict != Verdict::already_utf8 && (r.verdict != Verdict::lossy || r.success);
}

}  // namespace

Batch::Batch(const Velmora& engine, BatchChoices choices, ProgressCallback progress,
             ResultCallback on_result)
    : engine_(engine),
      choices_(std::move(choices)),
      progress_(std::move(progress)),
      on_result_(std::move(on_result)) {
  if (!choices_.check_only && !engine_.state_folder.empty() &&
      ::access(engine_.state_folder.c_str(), F_OK) != 0) {
    try {
      config::make_folders(engine_.state_folder);
    } catch (const std::exception& e) {
      std::cerr << "velmora: " << e.what() << std::endl;  // the log and the journal then fail
    }
  }
}

Batch::~Batch() {
  try {
    finish();
  } catch (const std::exception& e) {
    std::cerr << "velmora: batch: " << e.what() << std::endl;
  }
}

void Batch::finish() {
  commit();
}

void Batch::add(const std::string& path) {
  auto f = std::make_unique<File>();
  f->path = path;
  f->time = journal::local_time_now();
  f->from = choices_.remove_bom ? std::string(Velmora::utf8_encoding) : choices_.enc_from;
  f->result.charset = f->from;
  try {
    take(*f);
  } catch (const Error& e) {
    f->fail(e.what(), "Error");
  } catch (const std::exception& e) {
    f->fail(e.what(), typeid(e).name());
  } catch (...) {
    f->fail("неизвестная ошибка", "unknown");
  }
  if (f->result.error) f->member = false;
  if (f->busy && !f->member) {
    engine_.busy_files.erase(f->id);
    f->busy = false;
  }
  waiting_.push_back(std::move(f));
  if (member_ids_.empty())
    deliver();
  else if (due())
    commit();
}

// Reads and judges one file; converts it when it is large. A file to be rewritten
// with the group becomes a member and keeps its prior content and its new one.
void Batch::take(File& f) {
  const bool bom_only = choices_.remove_bom;
  const bool detect = !bom_only && choices_.enc_from == Velmora::auto_encoding;
  files::Fd in = files::open_read(f.path);
  const struct stat meta = files::stat_of(in.get(), f.path);
  f.id = {meta.st_dev, meta.st_ino};
  // A second path to a file of the group: after the group, so that how that one
  // ended decides.
  if (member_ids_.count(f.id)) commit();
  if (done_->count(f.id)) {
    f.result.success = true;
    f.result.verdict = Verdict::unchanged;
    f.result.note = in_place::seen_before;
    return;
  }
  if (!engine_.busy_files.insert(f.id).second) throw Error(std::string(in_place::busy));
  f.busy = true;
  f.stage = "reading big_file_size";
  const long long big = parse_whole_number(engine_.config.get("big_file_size"), "big_file_size");
  const bool large = meta.st_size > big;
  std::string from = f.from;
  std::string prior;
  if (detect) {
    // The whole of a small file, which the conversion reads anyway; the first MiB
    // of a large one.
    f.stage = "detecting the charset";
    if (large)
      prior = read_head(in.get(), f.path, head_size);
    else
      prior = in_place::read_all(in.get(), f.path, meta.st_size);
    codec::Detection d = codec::detect(prior);
    if (d.binary) {
      // Left as a file that is no text is left: not a failure of the program.
      f.result.verdict = Verdict::binary;
      f.result.error = in_place::not_text;
      return;
    }
    if (!d.confident) throw Error(std::string(in_place::unclear));
    f.result.charset = d.name;
    f.from = d.name;
    if (in_place::already_in(d.name, choices_.enc_to)) {
      f.result.success = true;
      f.result.verdict = Verdict::unchanged;
      f.result.note = in_place::no_change;
      done_->insert(f.id);
      return;
    }
    // "UTF-8" reads BOM-aware; the pseudo-name is no source.
    from = d.name == Velmora::utf8_bom_encoding ? std::string(Velmora::utf8_encoding) : d.name;
    f.from = from;
  }
  f.stage = "resolving the encodings";
  std::unique_ptr<codec::Transcoder> transcoder =
      in_place::make_transcoder(from, choices_.enc_to, bom_only);
  const bool backup = choices_.save_origin && !bom_only;

  if (large) {
    // The group before it first: records and results keep the order of the files.
    commit();
    in_place::Large job{engine_,
                        from,
                        choices_.enc_to,
                        bom_only,
                        backup,
                        choices_.origin_ext,
                        choices_.allow_loss,
                        choices_.check_only};
    in_place::Look look =
        in_place::convert_large(job, f.path, std::move(in), meta, progress_, f.stage);
    settle(f.result, look, choices_.allow_loss);
    if (handled(f.result)) done_->insert(f.id);
    return;
  }

  f.stage = "reading the file";
  if (!detect) prior = in_place::read_all(in.get(), f.path, meta.st_size);
  in.reset();
  codec::Bytes out;
  in_place::Look look = in_place::look_at(prior, *transcoder, bom_only, choices_.allow_loss, out);
  settle(f.result, look, choices_.allow_loss);
  if (!look.rewrite || choices_.check_only) {
    if (handled(f.result)) done_->insert(f.id);
    return;
  }
  if (backup) in_place::check_backup_place(Velmora::backup_name(f.path, choices_.origin_ext));
  f.member = true;
  f.meta = meta;
  f.prior = std::move(prior);
  f.out = std::move(out);
  if (member_ids_.empty()) first_member_ = std::chrono::steady_clock::now();
  member_ids_.insert(f.id);
  member_bytes_ += f.prior.size();
}

bool Batch::due() const {
  return member_ids_.size() >= limits.files || member_bytes_ >= limits.bytes ||
         std::chrono::steady_clock::now() - first_member_ >= limits.time;
}

void Batch::commit() {
  if (!member_ids_.empty()) {
    std::vector<File*> group;
    for (auto& f : waiting_)
      if (f->member) group.push_back(f.get());
    member_ids_.clear();
    member_bytes_ = 0;
    rewrite(group);
    for (File* f : group) {
      f->file.reset();
      f->work.reset();
      if (f->result.success) done_->insert(f->id);
    }
  }
  deliver();
}

void Batch::rewrite(std::vector<File*>& group) {
  const bool backups = choices_.save_origin && !choices_.remove_bom;
  const std::string& ext = choices_.origin_ext;
  auto ok = [](const File* f) { return !f->result.error; };
  // A failure before the file was opened for writing: it stays as it was.
  auto drop = [](File* f, const std::exception& e) {
    f->fail(e.what(), typeid(e) == typeid(Error) ? "Error" : typeid(e).name());
    f->work.reset();
    if (f->working_made) ::unlink(f->working.c_str());
    f->working_made = false;
    f->file.reset();
  };
  auto each = [&](const auto& act) {
    for (File* f : group) {
      if (!ok(f)) continue;
      try {
        act(f);
      } catch (const std::exception& e) {
        drop(f, e);
      }
    }
  };
  auto all_fail = [&](const std::exception& e) {
    for (File* f : group)
      if (ok(f)) drop(f, e);
  };

  std::unique_ptr<journal::Journal> journal;
  try {
    journal = std::make_unique<journal::Journal>(engine_.journal_file);
  } catch (const std::exception& e) {
    std::cerr << "velmora: convert_file " << group.front()->path
              << (group.size() > 1 ? " and the files after it" : "")
              << ": converting without the recovery journal (a copy beside each file instead): "
              << e.what() << std::endl;
  }
  const std::string group_id = journal::new_id();

  // 1. The prior content in the journal, the backups under their working names.
  each([&](File* f) {
    f->stage = backups ? "making the backup" : "making the copy";
    if (backups)
      f->working = files::free_name(Velmora::backup_name(f->path, ext), files::new_suffix);
    else if (!journal)
      f->working = files::free_name(f->path, tmp_suffix);
  });
  if (journal) {
    std::vector<journal::Prior> records;
    each([&](File* f) {
      f->stage = "writing the recovery journal";
      const struct stat& m = f->meta;
      f->record = journal::new_id();
      records.push_back(
          {f->record, group_id, files::absolute(f->path), static_cast<unsigned long long>(m.st_dev),
           static_cast<unsigned long long>(m.st_ino), m.st_size, m.st_mtim.tv_sec,
           m.st_mtim.tv_nsec, static_cast<unsigned>(m.st_mode & 07777),
           f->working.empty() ? std::string() : files::absolute(f->working), f->from,
           choices_.remove_bom ? std::string(Velmora::utf8_encoding) : choices_.enc_to, f->prior});
    });
    try {
      if (!records.empty()) journal->priors(records);
    } catch (const std::exception& e) {
      all_fail(e);
      try {
        journal->done(group_id);
      } catch (const std::exception&) {
        // The records that reached it name files that were never touched.
      }
      return;
    }
    step("journal");
  }
  each([&](File* f) {
    if (f->working.empty()) return;
    f->work = files::create_new(f->working);
    if (!f->work) files::fail(f->working, EEXIST);
    f->working_made = true;
    in_place::pwrite_all(f->work.get(), f->prior.data(), f->prior.size(), 0, f->working);
    give_meta(f->work.get(), f->working, f->meta);
  });
  step("copies");
  if (std::none_of(group.begin(), group.end(), ok)) {
    // Nothing will be written: the records name files that stay as they are.
    if (journal) {
      try {
        journal->done(group_id);
      } catch (const std::exception&) {
      }
    }
    return;
  }

  // 2. Flush 1.
  std::map<dev_t, std::pair<int, std::string>> systems;
  try {
    if (journal) {
      struct stat st = files::stat_of(journal->fd(), journal->path());
      systems.emplace(st.st_dev, std::pair{journal->fd(), journal->path()});
    }
    for (File* f : group)
      if (ok(f) && f->work) {
        struct stat st = files::stat_of(f->work.get(), f->working);
        systems.emplace(st.st_dev, std::pair{f->work.get(), f->working});
      }
    for (const auto& [dev, at] : systems) files::sync_file_system(at.first, at.second);
  } catch (const std::exception& e) {
    all_fail(e);
    if (journal) {
      try {
        journal->done(group_id);
      } catch (const std::exception&) {
      }
    }
    return;
  }
  for (File* f : group) f->work.reset();
  step("flush 1");

  // Where a file's prior content is kept when it could not be put back.
  auto kept = [&](const File* f) {
    if (journal) return "журнале восстановления " + journal->path();
    return f->backup.empty() ? files::absolute(f->working) : f->backup;
  };

  // 3. Each file checked, its backup put in place, the file rewritten.
  for (File* f : group) {
    if (!ok(f)) continue;
    try {
      f->stage = "opening the file for writing";
      f->file = files::open_write(f->path);
      if (!same_file(files::stat_of(f->file.get(), f->path), f->meta))
        throw Error(f->path + ": файл изменился во время обработки");
      if (backups) {
        f->stage = "keeping the backup";
        f->backup = rename_to_backup(f->working, f->path, ext);
        f->working_made = false;
      }
    } catch (const std::exception& e) {
      drop(f, e);
      continue;
    }
    f->stage = "writing the file";
    f->touched = true;
    std::size_t reached = 0;
    bool cut = false;
    try {
      // Written over the old bytes and cut to length afterwards: putting the prior
      // content back then needs no room that the file did not already hold.
      in_place::pwrite_all(f->file.get(), f->out.data(), f->out.size(), 0, f->path, reached);
      cut = true;
      if (::ftruncate(f->file.get(), static_cast<off_t>(f->out.size())) != 0)
        files::fail(f->path, errno);
    } catch (const std::exception& e) {
      std::string failure = e.what();
      try {
        // Before the cut, nothing past what the failed write reached was touched.
        std::size_t back = cut ? f->prior.size() : std::min(reached, f->prior.size());
        in_place::pwrite_all(f->file.get(), f->prior.data(), back, 0, f->path, reached);
        if (::ftruncate(f->file.get(), static_cast<off_t>(f->prior.size())) != 0)
          files::fail(f->path, errno);
        struct timespec times[2] = {f->meta.st_atim, f->meta.st_mtim};
        if (::futimens(f->file.get(), times) != 0) files::fail(f->path, errno);
      } catch (const std::exception& again) {
        f->unrestored = true;
        failure += "; прежнее содержимое файла находится в " + kept(f) + " (" + again.what() + ")";
      }
      f->fail(failure, "Error");
    }
    step("rewritten");
  }

  // Puts every file that was written to back from memory and fails the group.
  auto roll_back = [&](const std::string& failure) {
    std::string left;
    for (File* f : group) {
      if (!f->touched) continue;
      try {
        in_place::pwrite_all(f->file.get(), f->prior.data(), f->prior.size(), 0, f->path);
        if (::ftruncate(f->file.get(), static_cast<off_t>(f->prior.size())) != 0)
          files::fail(f->path, errno);
        struct timespec times[2] = {f->meta.st_atim, f->meta.st_mtim};
        if (::futimens(f->file.get(), times) != 0) files::fail(f->path, errno);
        files::sync_data(f->file.get(), f->path);
      } catch (const std::exception& e) {
        left = e.what();
      }
    }
    if (left.empty() && !journal) {
      for (File* f : group)
        if (f->working_made) ::unlink(f->working.c_str());
    }
    bool settled = left.empty() && journal;
    if (settled) {
      try {
        journal->done(group_id);
        journal->sync();
      } catch (const std::exception&) {
        // The next start finds each file equal to its prior content.
      }
    }
    for (File* f : group) {
      if (!ok(f) && !f->touched) continue;
      std::string text = failure;
      if (!left.empty())
        text += "; прежнее содержимое файла находится в " + kept(f) + " (" + left + ")";
      f->fail(text, "Error");
    }
  };

  // 4. Flush 2.
  systems.clear();
  for (File* f : group)
    if (f->touched) systems.emplace(f->meta.st_dev, std::pair{f->file.get(), f->path});
  try {
    for (const auto& [dev, at] : systems) files::sync_file_system(at.first, at.second);
  } catch (const std::exception& e) {
    roll_back(e.what());
    return;
  }
  step("flush 2");

  // 5. The done mark, and flush 3. A file whose prior content could not be put
  // back keeps its record unfinished (each other file is marked on its own), so the
  // next start puts it back; without a journal, its copy stays.
  const bool whole =
      std::none_of(group.begin(), group.end(), [](File* f) { return f->unrestored; });
  if (journal) {
    try {
      if (whole) {
        journal->done(group_id);
      } else {
        for (File* f : group)
          if (!f->unrestored && !f->record.empty()) journal->done(f->record);
      }
      journal->sync();
    } catch (const std::exception& e) {
      roll_back(e.what());
      return;
    }
  } else {
    for (File* f : group)
      if (f->working_made && !f->unrestored) ::unlink(f->working.c_str());
  }
  step("done");
}

void Batch::deliver() {
  while (!waiting_.empty()) {
    std::unique_ptr<File> f = std::move(waiting_.front());
    waiting_.pop_front();
    if (f->busy) engine_.busy_files.erase(f->id);
    if (!choices_.check_only) log(*f);
    if (on_result_) on_result_(f->path, f->result);
  }
}

void Batch::log(const File& f) const {
  const std::string to =
      choices_.remove_bom ? std::string(Velmora::utf8_encoding) : choices_.enc_to;
  std::string record = f.time + "\t" + f.from + " → " + to + "\t" + f.path;
  if (f.result.success) {
    record += "\tsuccess";
    if (!f.result.note.empty()) record += "\t" + f.result.note;
  } else {
    if (!f.kind.empty()) {
      std::cerr << "velmora: convert_file " << f.path << ": " << f.kind << " while " << f.stage
                << ": " << f.result.error.value_or("") << std::endl;
    }
    record += "\tfail\t" + f.result.error.value_or("");
  }
  engine_.log_or_warn(record);
}

// The single calls are batches of one file.

namespace {

Result one_file(const Velmora& engine, BatchChoices choices, const std::string& file_path,
                const ProgressCallback& progress_callback, const Policy& policy) {
  Result result;
  Batch batch(engine, std::move(choices), progress_callback,
              [&](const std::string&, const Result& r) { result = r; });
  if (policy.done) batch.share_done(policy.done);
  batch.add(file_path);
  batch.finish();
  return result;
}

}  // namespace

Result Velmora::convert_file(std::string_view enc_from, std::string_view enc_to,
                             const std::string& file_path, bool save_origin,
                             std::string_view origin_ext, const ProgressCallback& progress_callback,
                             const Policy& policy) const {
  BatchChoices choices{std::string(enc_from), std::string(enc_to),     false,
                       save_origin,           std::string(origin_ext), policy.allow_loss,
                       policy.check_only};
  return one_file(*this, std::move(choices), file_path, progress_callback, policy);
}

Result Velmora::remove_bom(const std::string& file_path, const ProgressCallback& progress_callback,
                           const Policy& policy) const {
  BatchChoices choices;
  choices.remove_bom = true;
  choices.check_only = policy.check_only;
  return one_file(*this, std::move(choices), file_path, progress_callback, policy);
}

Result Velmora::convert_file_auto(std::string_view enc_to, const std::string& file_path,
                                  bool save_origin, std::string_view origin_ext,
                                  const ProgressCallback& progress_callback,
                                  const Policy& policy) const {
  return convert_file(auto_encoding, enc_to, file_path, save_origin, origin_ext, progress_callback,
                      policy);
}

}  // namespace velmora
