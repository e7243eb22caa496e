#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/velmora.h"

namespace velmora {

// What a batch does to each of its files: the choices of the files tab, of the BOM
// tab or of velmora-transcode --in-place.
struct BatchChoices {
  // A charset name (exactly "UTF-8" reads BOM-aware UTF-8), or
  // Velmora::auto_encoding: each file from the charset found in it.
  std::string enc_from;
  std::string enc_to;
  // Drops exactly a leading BOM, nothing else; the names and the backup are unused.
  bool remove_bom = false;
  bool save_origin = false;
  std::string origin_ext;   // the backup's suffix; empty means ".orig"
  bool allow_loss = false;  // converts a lossy file, with substitutions
  bool check_only = false;  // verdicts only: nothing is written, nothing logged
};

// A group of small files is committed as soon as one bound is reached.
struct GroupLimits {
  std::size_t files = 64;
  std::size_t bytes = 4 << 20;  // prior content held in memory and in the journal
  // From the group's first file: results then reach the caller, and a stop its
  // end, within about this time plus the group's flushes.
  std::chrono::milliseconds time{50};
};

// A batch of in-place conversions (batch.cpp). The caller hands it one file at a
// time; the batch reads and judges each file at once, rewrites small ones in
// groups with a few flushes for the whole group, and converts a large one (above
// big_file_size) by itself through the streamed path, whose progress messages go
// to `progress` (a false answer to a percentage stops that file). Each file's
// result reaches `on_result` in the order in which the files were handed over,
// when it is final: a file that a group rewrites when the group has committed,
// any other at once unless files before it still wait in the group. Each result is
// logged just before it is handed over (not when checking). The batch keeps no
// descriptor and no journal open between two calls; a group that has begun is
// finished within the call that began it.
class Batch {
 public:
  using ResultCallback = std::function<void(const std::string& path, const Result& result)>;

  Batch(const Velmora& engine, BatchChoices choices, ProgressCallback progress,
        ResultCallback on_result);
  // Commits what waits. Never throws.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Takes one file; may commit the group that waits. Never throws: every failure
  // becomes the file's result (an exception from on_result or progress is the
  // caller's).
  void add(const std::string& path);
  // Commits the group that waits; every result has been handed over when it returns.
  void finish();

  // One conversion per file per batch: the files (device, inode) handled so far.
  // The batch's own set unless a caller that spans calls hands it one.
  void share_done(std::set<FileId>* done) { done_ = done; }

  GroupLimits limits;
  // Called at each step of a group's commit with the step's name ("journal",
  // "copies", "flush 1", "rewritten", "flush 2", "done"), for crash tests.
  std::function<void(std::string_view step)> step_hook;

 private:
  struct File;
  void take(File& f);
  bool due() const;
  void commit();
  void rewrite(std::vector<File*>& group);
  void deliver();
  void log(const File& f) const;
  void step(std::string_view name) const {
    if (step_hook) step_hook(name);
  }

  const Velmora& engine_;
  const BatchChoices choices_;
  const ProgressCallback progress_;
  const ResultCallback on_result_;
  std::set<FileId> own_done_;
  std::set<FileId>* done_ = &own_done_;
  // Taken, and their results not handed over yet, in order.
  std::deque<std::unique_ptr<File>> waiting_;
  // The group: files of waiting_ to be rewritten.
  std::set<FileId> member_ids_;
  std::size_t member_bytes_ = 0;
  std::chrono::steady_clock::time_point first_member_;
};

}  // namespace velmora
