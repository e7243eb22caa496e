#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "velmora/codec.h"

namespace velmora {

// What a conversion does, or would do, to a file, found before anything is written.
enum class Verdict {
  convert,       // rewritten (or, checking only, would be)
  unchanged,     // the conversion changes nothing: not rewritten, and done
  already_utf8,  // valid UTF-8 with non-ASCII text, read with a single-byte charset: left
  binary,        // NUL bytes or mostly control bytes: no text, left
  lossy,         // characters would be replaced: left unless losses are allowed
  error,         // the call failed
};
// "convert", "unchanged", "already-utf8", "binary", "lossy", "error".
std::string_view verdict_word(Verdict verdict);

// Characters that a conversion replaces.
struct Losses {
  unsigned long long undefined = 0;   // bytes the source does not define (became U+FFFD)
  unsigned long long unmappable = 0;  // characters the target cannot hold (became "?")
  unsigned long long total() const { return undefined + unmappable; }
};
// "заменено символов: N" with what they were; empty without losses.
std::string describe_losses(const Losses& losses);

// A file's identity: device and inode.
using FileId = std::pair<unsigned long long, unsigned long long>;

// What convert_file and remove_bom return: success, or the failure's description
// (the text that the log record carries), and what the call found in the file.
// A file left as it was (binary, already UTF-8, lossy) is no success: `error`
// says why it was left.
struct Result {
  bool success = false;
  std::optional<std::string> error;
  Verdict verdict = Verdict::error;
  std::string charset;  // the source charset used (for «Автоопределение», the one found)
  Losses losses;        // replaced (or, checking only, to be replaced)
  // For a success that is not a plain conversion: what the log record's
  // description field says (no change; characters replaced; reached before).
  std::string note;
};

// How one call of a batch treats its file.
struct Policy {
  bool allow_loss = false;  // convert a lossy file, with substitutions
  bool check_only = false;  // find the verdict only: nothing is written, nothing logged
  // The files that this batch has already handled: each is converted once,
  // however it is reached (a link, a second path). The call adds its file on success.
  std::set<FileId>* done = nullptr;
};

// What the recovery at start-up did with the conversions that a previous run left
// unfinished (see recover.cpp).
struct Recovery {
  int restored = 0;           // files put back from the copy of their prior content
  int not_restored = 0;       // records that could not be proven; the log says what is left
  bool journal_busy = false;  // another running instance holds the journal: left alone
  // One line per record: the file, a TAB and the description that the log got.
  std::vector<std::string> reports;
};

// Shows a progress message and answers whether the work may go on.
using ProgressCallback = std::function<bool(const std::string&)>;

// The conversion engine: the encoding lists that the tabs offer, and the
// conversions of text and files. One instance lives for the whole run.
class Velmora {
 public:
  static const std::vector<std::string> default_text_encodings;
  static const std::vector<std::string> default_file_encodings;
  static constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
  static constexpr std::string_view utf8_bom_encoding = "UTF-8 (BOM)";
  static constexpr std::string_view utf8_encoding = "UTF-8";

  // The recovery journal lies beside the log, named like it with ".journal"
  // unless `journal_file` names it.
  Velmora(config::Config& config, std::string log_file, std::string journal_file = {});

  static std::string get_version() { return "Velmora v3.1.0"; }

  const std::string log_file;
  const std::string journal_file;
  // When set, the folder of the log and the journal, made (with its parents) at
  // the first conversion that finds it missing: an installed copy keeps them in
  // the user's state folder, which may not exist yet.
  std::string state_folder;
  // Live: big_file_size and big_file_lines_chunk are read afresh at each use.
  const config::SectionView config;
  const std::vector<std::string> text_encodings;
  const std::vector<std::string> file_encodings;

  // Encodes text with enc_from and decodes the bytes with enc_to ("UTF-8 (BOM)"
  // as the target drops one leading BOM). Throws Error when a name does not resolve.
  // `losses`, when given, gets what the two steps replaced: as `unmappable` the
  // characters that enc_from cannot hold (written as "?"), as `undefined` the bytes
  // that enc_to does not define (read as U+FFFD).
  std::u32string convert_text(std::string_view enc_from, std::string_view enc_to,
                              std::u32string_view text, Losses* losses = nullptr) const;
  // Whether the file begins with EF BB BF. Throws Error when it cannot be read.
  bool file_has_bom(const std::string& path) const;

  // Reads a file as text for the text tab: decoded strictly with `encoding`
  // (BOM-aware UTF-8 instead when bom_aware, `encoding` then only names it), line
  // ends untouched, at most max_chars characters. Throws Error naming the file,
  // the encoding and the byte offset of the first ill-formed sequence.
  std::u32string read_text(const std::string& path, std::string_view encoding, bool bom_aware,
                           std::size_t max_chars) const;

  // Converts one file in place: a batch of one file (batch.h). Never throws: every
  // failure is logged, written to standard error and returned. A file that is not
  // text, already UTF-8 for a single-byte source, lossy (unless the policy allows
  // it) or unchanged by the conversion is not rewritten. A backup never replaces
  // an earlier one: a taken name gives way to the next numbered one.
  Result convert_file(std::string_view enc_from, std::string_view enc_to,
                      const std::string& file_path, bool save_origin, std::string_view origin_ext,
                      const ProgressCallback& progress_callback, const Policy& policy = {}) const;
  // Drops exactly the three bytes of a leading BOM and nothing else, as a byte
  // operation, without a backup; a file without one is unchanged, one that is not
  // text is left. Logged as "UTF-8" to "UTF-8".
  Result remove_bom(const std::string& file_path, const ProgressCallback& progress_callback,
                    const Policy& policy = {}) const;
  // Appends one record and a line feed to log_file, in one write; bytes that are
  // not UTF-8 are written as "?". Throws Error when the log cannot be written.
  void log(std::string_view text) const;
  // log(), with a log that cannot be written reported on standard error: the
  // record is lost, not the result of the call that made it.
  void log_or_warn(std::string_view text) const noexcept;

  // What of the log and the recovery journal cannot be written now: a conversion
  // then goes on without it and says so on standard error only, so the window asks
  // after a batch. A missing folder counts as writable when it could be made.
  struct Unrecorded {
    bool log = false;
    bool journal = false;
    std::string description;  // "без журнала восстановления и без лога: ...", or empty
  };
  Unrecorded unrecorded() const;

  // Puts back every file whose conversion a previous run left unfinished, from the
  // complete copy that the journal names, logs one "fail" record for each, and
  // empties the journal. Never throws; a journal that another running instance
  // holds is left alone.
  Recovery recover() const;

  // The source choice that detects each file's charset from its content.
  static constexpr std::string_view auto_encoding = "Автоопределение";
  // Detects a file's charset, reading it piece by piece until detection is sure
  // (ASCII and UTF-8 only after every byte). Throws Error when it cannot be read
  // or is no regular file.
  codec::Detection detect_file(const std::string& path) const;
  // The same for what an open descriptor gives (standard input, say); `name`
  // goes in the message of a read error.
  static codec::Detection detect_stream(int fd, const std::string& name);
  // convert_file from the detected charset. A file already in the target's form is
  // not rewritten and succeeds; one that is not text, or whose charset is not
  // clear, is never rewritten and fails. Never throws; logs one record.
  Result convert_file_auto(std::string_view enc_to, const std::string& file_path, bool save_origin,
                           std::string_view origin_ext, const ProgressCallback& progress_callback,
                           const Policy& policy = {}) const;

  // The backup's name for `file_path`: the path and the suffix (".orig" when
  // empty), or, when that is taken, the path, "." and the first free number,
  // then the suffix ("a.txt.1~"), so that no earlier backup is ever replaced.
  static std::string backup_name(const std::string& file_path, std::string_view origin_ext);

  // Chains of one or two steps (each like convert_text) that would undo a wrong
  // decoding of `text`, best first; the first is "no change" when the text
  // already reads well.
  std::vector<codec::RepairChain> repair_text(std::u32string_view text) const;

  // Files (device, inode) that a conversion in progress holds. A nested handler can
  // reach the same file while the outer call is inside a progress message; two
  // rewrites of one file at once would corrupt it, so the inner one is refused.
  mutable std::set<std::pair<unsigned long long, unsigned long long>> busy_files;
};

// A decimal whole number as the settings hold it (white space around it, a sign,
// "_" between digits); throws Error naming the setting otherwise.
long long parse_whole_number(std::string_view text, std::string_view setting);

// Splits a list value at every ",", trims each piece of white space and drops the
// empty ones; order, case, inner spaces and duplicates stay.
std::vector<std::string> parse_encoding_list(std::string_view value);

}  // namespace velmora
