// velmora-transcode FROM TO [FILE]: FILE (or standard input) decoded with FROM and
// encoded with TO by the engine's codec rules, to standard output, in bounded memory.
// Exactly "UTF-8 (BOM)" means BOM-aware UTF-8 on either side.
//
// velmora-transcode --in-place [--backup SUFFIX] [--mask MASK] [--dry-run]
//   [--allow-loss] [--big-file-size N] [--lines-chunk N] [--group-size N] [--stop-at K]
//   [--log FILE] [--journal FILE] FROM TO PATH...
// velmora-transcode --in-place --remove-bom [options] PATH...
// converts the files in place as one batch of the engine (velmora/batch.h), as the
// files tab (FROM "auto": «Автоопределение») or the BOM tab does: a folder is
// searched as the files tab searches it, a file reached twice is converted once, and
// small files are rewritten in groups of at most --group-size files. One file named: each
// progress message, then "готово" or "ошибка" (a TAB and the description when there
// is one). Otherwise one line per file: path, charset, verdict, characters lost,
// "готово" or "ошибка", and the description when there is one; with --dry-run only
// the first four, and nothing is written. Exit status 0 when every file was
// converted or needed nothing, 1 when one was left or failed, 2 for a command line
// or a charset name that is wrong, or a PATH that is a device, a FIFO or a socket.
// The log and the journal are by default the window's (see config::Config): beside
// the program in a build folder, in the user's state folder for an installed copy.
//
// velmora-transcode --recover [--journal FILE] [--log FILE] puts back what a killed
// --in-place (or the window) left, as the program does at start: one line per file
// (the file, a TAB, what was done), then "восстановлено: N, не восстановлено: M".
// Exit status 0, 1 when something could not be restored, 3 when another running
// process holds the journal. The journal defaults to the log's name with ".journal".
//
// velmora-transcode --detect [FILE...] prints NAME, TAB, CONFIDENCE (and TAB, FILE
// when files are named) per input; "-" names bytes that are not text.
// velmora-transcode --repair [FILE] repairs garbled UTF-8 text: the repaired text
// to standard output, the chain of steps to standard error.
// Both read regular files only: a folder, a device or a FIFO named is refused with
// exit status 2 before anything is read (a device may never end, a FIFO may never
// be written). Every message for a person is in Russian; the TAB-separated lines
// that scripts read keep their words.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "velmora/batch.h"
#include "velmora/codec.h"
#include "velmora/files.h"
#include "velmora/io.h"
#include "velmora/velmora.h"
#include "velmora/walk.h"

namespace {

using velmora::Velmora;
namespace codec = velmora::codec;

// The outcome of a file in a real run, for the person reading the output.
constexpr const char* done_word = "готово";
constexpr const char* failed_word = "ошибка";

// Exit status 2 for a wrong command line: the synopsis, or only where to read
// more when the reason already said what was wrong with an input.
int usage(bool synopsis = true) {
  if (!synopsis) {
    std::fprintf(stderr, "Подробнее: velmora-transcode --help\n");
    return 2;
  }
  std::fprintf(stderr,
               "Использование: velmora-transcode ИЗ В [ФАЙЛ]\n"
               "       velmora-transcode --in-place [--backup СУФФИКС] [--mask МАСКА] [--dry-run]\n"
               "         [--allow-loss] [--big-file-size N] [--lines-chunk N] [--group-size N]\n"
               "         [--stop-at K] [--log ФАЙЛ] [--journal ФАЙЛ] ИЗ В ПУТЬ...\n"
               "       velmora-transcode --in-place --remove-bom [--mask МАСКА] [--dry-run]\n"
               "         [параметры] ПУТЬ...\n"
               "       velmora-transcode --recover [--journal ФАЙЛ] [--log ФАЙЛ]\n"
               "       velmora-transcode --detect [ФАЙЛ...]\n"
               "       velmora-transcode --repair [ФАЙЛ]\n"
               "Подробнее: velmora-transcode --help\n");
  return 2;
}

// A command line that names an input of the wrong kind.
struct Refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A named input that is not a regular file (or, where folders are searched, a
// folder): why it is refused, or nothing. A missing name is not refused here: it
// fails as that file.
std::optional<std::string> refusal(const std::string& path, bool folder_searched) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (folder_searched) return std::nullopt;
    return path + ": это папка, а нужен файл";
  }
  return path + ": не обычный файл (устройство, канал или сокет); читаются только обычные файлы";
}

struct Options {
  bool in_place = false, remove_bom = false, recover = false, dry_run = false, allow_loss = false;
  bool save_origin = false;
  std::string suffix, mask, big_file_size = "1048576", lines_chunk = "1000";
  std::string log_file, journal_file;  // an empty log: the window's
  std::string state_folder;            // made on the first conversion when set
  long stop_at = 0;
  long group_size = 0;  // 0: the engine's own bound
  std::vector<std::string> names;
};

// Throws std::invalid_argument for a command line that does not parse.
Options parse_options(int argc, char** argv) {
  Options o;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("после " + std::string(a) + " нет значения");
      return argv[++i];
    };
    if (options_end || a.size() < 2 || a[0] != '-') {
      o.names.emplace_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--in-place") {
      o.in_place = true;
    } else if (a == "--remove-bom") {
      o.remove_bom = true;
    } else if (a == "--recover") {
      o.recover = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--allow-loss") {
      o.allow_loss = true;
    } else if (a == "--backup") {
      o.save_origin = true;
      o.suffix = value();
    } else if (a == "--mask") {
      o.mask = value();
    } else if (a == "--big-file-size") {
      o.big_file_size = value();
    } else if (a == "--lines-chunk") {
      o.lines_chunk = value();
    } else if (a == "--stop-at") {
      const std::string k = value();
      char* end = nullptr;
      errno = 0;
      o.stop_at = std::strtol(k.c_str(), &end, 10);
      if (k.empty() || *end != '\0' || errno != 0)
        throw std::invalid_argument("--stop-at: нужно целое число, а не «" + k + "»");
    } else if (a == "--group-size") {
      const std::string n = value();
      char* end = nullptr;
      errno = 0;
      o.group_size = std::strtol(n.c_str(), &end, 10);
      if (n.empty() || *end != '\0' || errno != 0 || o.group_size <= 0)
        throw std::invalid_argument("--group-size: нужно положительное целое число, а не «" + n +
                                    "»");
    } else if (a == "--log") {
      o.log_file = value();
    } else if (a == "--journal") {
      o.journal_file = value();
    } else {
      throw std::invalid_argument("неизвестный параметр " + std::string(a));
    }
  }
  const bool converting = o.in_place || o.remove_bom;
  if (o.recover) {
    if (converting || o.dry_run || o.allow_loss || o.save_origin || !o.mask.empty() ||
        !o.names.empty())
      throw std::invalid_argument("--recover принимает только --journal и --log");
  } else if (!converting) {
    throw std::invalid_argument("не хватает --in-place или --remove-bom");
  } else if (o.remove_bom) {
    // The byte operation keeps no backup: asking for one would promise what is not made.
    if (o.save_origin)
      throw std::invalid_argument("--remove-bom не делает резервных копий, --backup не подходит");
    if (o.names.empty()) throw std::invalid_argument("не указан ни один ПУТЬ");
  } else if (o.names.size() < 3) {
    throw std::invalid_argument("нужны ИЗ, В и хотя бы один ПУТЬ");
  }
  // A device or a FIFO is no file to convert, and the log and the journal are
  // appended to: one that is not a regular file would hang or swallow them.
  for (std::size_t i = o.remove_bom ? 0 : 2; i < o.names.size() && !o.recover; ++i)
    if (auto why = refusal(o.names[i], true)) throw Refused(*why);
  for (const std::string* f : {&o.log_file, &o.journal_file})
    if (!f->empty())
      if (auto why = refusal(*f, false)) throw Refused(*why);
  return o;
}

// A path (or a description that quotes one) as one field of a TAB-separated line: a
// backslash, a TAB and a line feed written as \\, \t and \n, so that any name reads
// back exactly.
std::string field(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// A file's identity, or none when it cannot be reached.
std::optional<velmora::FileId> identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return velmora::FileId{st.st_dev, st.st_ino};
}

// The files that the PATHs name, in order: a file as it is named (the mask is for
// folders only), a folder searched as the files tab searches it. A PATH that
// cannot be read stays in the list, so that it fails as that PATH.
std::vector<std::string> find_files(const Options& o, const Velmora& engine) {
  // The backups that --backup made on an earlier run end in its suffix (the
  // numbered ones too: "a.txt.1~"). Converting one would rewrite the only copy
  // of a file's former bytes, and a second run would then take for the original
  // what the first one wrote; so a folder search passes them over. A file named
  // as a PATH is converted whatever its name: the user chose it. Without a mask,
  // a search also passes over names that end in the suffixes the window offers
  // for backups: a run without --backup (--remove-bom keeps none) must not
  // rewrite the backups of an earlier one either. A mask picks names itself.
  std::vector<std::string> backup_suffixes;
  if (o.save_origin) backup_suffixes.push_back(o.suffix.empty() ? ".orig" : o.suffix);
  if (o.mask.empty()) backup_suffixes.insert(backup_suffixes.end(), {"~", ".bak", ".tmp", ".orig"});
  auto is_backup = [&](const std::string& name) {
    for (const std::string& suffix : backup_suffixes)
      if (name.ends_with(suffix)) return true;
    return false;
  };
  // The log and the journal may lie in a searched folder (--log and --journal may
  // name any); they are this program's, and are appended while it runs.
  std::vector<velmora::FileId> own;
  for (const std::string* f : {&engine.log_file, &engine.journal_file})
    if (auto id = identity(*f)) own.push_back(*id);

  std::vector<std::string> files;
  for (std::size_t i = o.remove_bom ? 0 : 2; i < o.names.size(); ++i) {
    const std::string& path = o.names[i];
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      files.push_back(path);
      continue;
    }
    // The walk passes over a folder that cannot be read; a named one must fail.
    if (DIR* d = ::opendir(path.c_str())) {
      ::closedir(d);
    } else {
      files.push_back(path);
      continue;
    }
    velmora::walk_folder(
        path, o.mask, true, [](const std::string&) { return true; },
        [&](const std::string& found) {
          if (is_backup(found)) return;
          if (!own.empty()) {
            auto id = identity(found);
            if (id && std::find(own.begin(), own.end(), *id) != own.end()) return;
          }
          files.push_back(found);
        });
  }
  return files;
}

// By default the window's log and journal (see config::Config): the program's
// next start then puts back what a killed run left, and nothing lands in the
// current folder. Throws Error when an installed copy finds no home folder.
void use_the_windows_log(Options& o) {
  if (!o.log_file.empty()) return;
  const std::string exe = velmora::config::running_executable();
  velmora::config::Config window(exe.substr(0, exe.rfind('/') + 1) + "velmora");
  o.log_file = window.log_file();
  if (!window.beside_executable()) o.state_folder = o.log_file.substr(0, o.log_file.rfind('/'));
}

int in_place(const Options& o) {
  // The settings object stands in for the program's: nothing is loaded or saved.
  velmora::config::Config config(velmora::config::running_executable());
  config["velmora"].set("big_file_size", o.big_file_size);
  config["velmora"].set("big_file_lines_chunk", o.lines_chunk);
  Velmora engine(config, o.log_file, o.journal_file);
  engine.state_folder = o.state_folder;

  if (o.recover) {
    velmora::Recovery r = engine.recover();
    for (const std::string& line : r.reports) std::printf("%s\n", line.c_str());
    std::printf("восстановлено: %d, не восстановлено: %d\n", r.restored, r.not_restored);
    return r.journal_busy ? 3 : r.not_restored ? 1 : 0;
  }

  const std::string from = o.remove_bom ? std::string(Velmora::utf8_encoding) : o.names[0];
  const std::string to = o.remove_bom ? std::string(Velmora::utf8_encoding) : o.names[1];
  const bool detect = from == "auto" || from == Velmora::auto_encoding;
  // A name that does not resolve fails every file alike: said once, before any.
  try {
    if (!detect && from != Velmora::utf8_encoding) codec::make_decoder(from);
    if (to != Velmora::utf8_bom_encoding) codec::make_encoder(to);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 2;
  }

  // One file named, not a folder: the output that scripts and the kill sweep read,
  // each progress message and then the outcome.
  const std::string& first_path = o.names.back();
  struct stat st;
  const bool single = o.names.size() == (o.remove_bom ? 1u : 3u) &&
                      !(::stat(first_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  const bool show_progress = single && !o.dry_run;

  long message = 0, percentage = 0;
  auto progress = [&](const std::string& text) {
    if (show_progress) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
    // The first two messages (copy, "0.0%") and the restore message are not percentages.
    ++message;
    bool is_percentage = message > 2 && !text.ends_with("восстановление из временного файла");
    return !(is_percentage && ++percentage == o.stop_at);
  };

  velmora::BatchChoices choices;
  choices.enc_from = detect ? std::string(Velmora::auto_encoding) : from;
  choices.enc_to = to;
  choices.remove_bom = o.remove_bom;
  choices.save_origin = o.save_origin;
  choices.origin_ext = o.suffix;
  choices.allow_loss = o.allow_loss;
  choices.check_only = o.dry_run;
  bool all_well = true;
  auto report = [&](const std::string& path, const velmora::Result& r) {
    all_well = all_well && r.success;
    const std::string& description = r.success ? r.note : *r.error;
    if (show_progress) {
      std::printf("%s%s%s\n", r.success ? done_word : failed_word, description.empty() ? "" : "\t",
                  description.c_str());
      return;
    }
    // No charset was found: the file is no text, or its charset is not clear.
    const std::string charset = r.charset == Velmora::auto_encoding ? "-" : r.charset;
    std::string line = field(path) + "\t" + charset + "\t" +
                       std::string(velmora::verdict_word(r.verdict)) + "\t" +
                       std::to_string(r.losses.total());
    if (o.dry_run) {
      if (r.verdict == velmora::Verdict::error)
        std::fprintf(stderr, "velmora-transcode: %s: %s\n", path.c_str(), r.error->c_str());
    } else {
      line += std::string("\t") + (r.success ? done_word : failed_word);
      if (!description.empty()) line += "\t" + field(description);  // it may quote the path
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  velmora::Batch batch(engine, choices, progress, report);
  if (o.group_size > 0) batch.limits.files = static_cast<std::size_t>(o.group_size);
  for (const std::string& path : find_files(o, engine)) {
    // A large file's messages come while it is added: counted from its first.
    message = percentage = 0;
    batch.add(path);
  }
  batch.finish();
  return all_well ? 0 : 1;
}

int transcode(std::string_view from, std::string_view to, const char* file) {
  std::unique_ptr<codec::Decoder> decoder;
  std::unique_ptr<codec::Encoder> encoder;
  try {
    decoder = from == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_decoder()
                                                 : codec::make_decoder(from);
    encoder =
        to == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder() : codec::make_encoder(to);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 2;
  }
  int in = 0;
  if (file) {
    in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::fprintf(stderr, "velmora-transcode: %s: %s\n", file,
                   velmora::system_error_text(errno).c_str());
      return 1;
    }
  }
  codec::Transcoder transcoder(std::move(decoder), std::move(encoder));
  codec::Bytes out;
  try {
    velmora::io::PieceReader reader(in, 1 << 20);
    for (;;) {
      std::string_view piece = reader.next();
      out.clear();
      transcoder.transcode(piece, out, piece.empty());
      velmora::io::write_all(1, out.data(), out.size());
      if (piece.empty()) break;
    }
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 1;
  }
  if (file) ::close(in);
  return 0;
}

int help() {
  std::printf(
      "Использование:\n"
      "  velmora-transcode ИЗ В [ФАЙЛ]\n"
      "      перекодирует файл (или стандартный ввод) из кодировки ИЗ в кодировку В\n"
      "      и пишет результат в стандартный вывод\n"
      "  velmora-transcode --in-place [--backup СУФФИКС] [--mask МАСКА] [--dry-run]\n"
      "      [--allow-loss] [--big-file-size N] [--lines-chunk N] [--group-size N]\n"
      "      [--stop-at K] [--log ФАЙЛ] [--journal ФАЙЛ] ИЗ В ПУТЬ...\n"
      "      перекодирует файлы на месте, как вкладка «Перекодировать файлы»;\n"
      "      папка просматривается вместе с подпапками, МАСКА отбирает имена файлов;\n"
      "      ИЗ auto: кодировка определяется в каждом файле («Автоопределение»)\n"
      "  velmora-transcode --in-place --remove-bom [--mask МАСКА] [--dry-run] ПУТЬ...\n"
      "      удаляет BOM из файлов, как вкладка «Убрать BOM»\n"
      "\n"
      "      --backup СУФФИКС  сохранить прежнее содержимое в ФАЙЛ+СУФФИКС (.orig,\n"
      "                        если пуст); занятое имя не заменяется: ФАЙЛ.1СУФФИКС…;\n"
      "                        файлы с этим суффиксом в папках не перекодируются\n"
      "      --mask МАСКА      шаблон имени файла в папках (например, '*.txt');\n"
      "                        без него — все файлы\n"
      "      --dry-run         ничего не записывать; по строке на файл: путь, кодировка,\n"
      "                        вердикт, число заменяемых символов (через TAB)\n"
      "      --allow-loss      перекодировать и файлы с потерями, с заменой символов\n"
      "      --big-file-size N файлы больше N байт перекодируются построчно\n"
      "                        (по умолчанию 1048576)\n"
      "      --lines-chunk N   при построчной обработке сообщать о ходе работы\n"
      "                        каждые N строк (по умолчанию 1000)\n"
      "      --group-size N    переписывать небольшие файлы группами не больше чем\n"
      "                        по N файлов (по умолчанию — граница программы)\n"
      "      --stop-at K       остановить обработку на K-м сообщении о процентах,\n"
      "                        как кнопка «Остановить» (для проверок)\n"
      "      --log ФАЙЛ        лог (по умолчанию — лог окна программы)\n"
      "      --journal ФАЙЛ    журнал восстановления (по умолчанию — рядом с логом)\n"
      "      Вывод: по строке на файл — путь, кодировка, вердикт, число заменённых\n"
      "      символов, «готово» или «ошибка» и пояснение (через TAB); для одного\n"
      "      файла — сообщения о ходе работы, затем «готово» или «ошибка».\n"
      "      Код выхода: 0 — все файлы перекодированы или не требуют изменений;\n"
      "      1 — какой-то файл оставлен как есть или не обработан;\n"
      "      2 — ошибка в команде, неизвестная кодировка, устройство или канал.\n"
      "  velmora-transcode --recover [--journal ФАЙЛ] [--log ФАЙЛ]\n"
      "      возвращает файлы, обработка которых была прервана (как окно при\n"
      "      запуске); код выхода 0, 1 — что-то не удалось вернуть, 3 — журнал\n"
      "      занят работающей обработкой\n"
      "  velmora-transcode --detect [ФАЙЛ...]\n"
      "      определяет кодировку каждого файла (или стандартного ввода): по строке\n"
      "      КОДИРОВКА, TAB, УВЕРЕННОСТЬ (и TAB, ФАЙЛ); код выхода 1 — файл не\n"
      "      прочитан, 2 — назван не обычный файл (папка, устройство, канал)\n"
      "  velmora-transcode --repair [ФАЙЛ]\n"
      "      исправляет искажённый текст в UTF-8; шаги — в стандартный поток ошибок;\n"
      "      код выхода как у --detect\n"
      "  velmora-transcode --help | --version\n"
      "\n"
      "Кодировки: UTF-8, \"UTF-8 (BOM)\", windows-1251, koi8-r, cp866, ISO 8859-5\n"
      "и другие имена, которые знает iconv. Подробно: man velmora-transcode.\n");
  return 0;
}

// The whole of a file, or of standard input when `file` is null. A named file
// must be a regular one (files::open_read refuses anything else before reading).
std::string read_all(const char* file) {
  velmora::files::Fd named;
  if (file) named = velmora::files::open_read(file);
  const int fd = file ? named.get() : 0;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw velmora::Error(std::string(file ? file : "-") + ": " +
                           velmora::system_error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Exit status 2, and the reason, when a named input is not a regular file.
int refuse_inputs(int first, int argc, char** argv) {
  for (int i = first; i < argc; ++i) {
    if (auto why = refusal(argv[i], false)) {
      std::fprintf(stderr, "velmora-transcode: %s\n", why->c_str());
      return usage(false);
    }
  }
  return 0;
}

int detect(int argc, char** argv) {
  if (int refused = refuse_inputs(2, argc, argv)) return refused;
  int status = 0;
  auto one = [&](const char* file) {
    try {
      // Read only until detection is sure, in pieces: a large file costs no
      // more memory than a small one.
      velmora::files::Fd named;
      if (file) named = velmora::files::open_read(file);
      codec::Detection d =
          velmora::Velmora::detect_stream(file ? named.get() : 0, file ? file : "-");
      std::printf("%s\t%.2f%s%s\n", d.binary ? "-" : d.name.c_str(), d.confidence, file ? "\t" : "",
                  file ? file : "");
    } catch (const velmora::Error& e) {
      std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
      status = 1;
    }
  };
  if (argc == 2) one(nullptr);
  for (int i = 2; i < argc; ++i) one(argv[i]);
  return status;
}

int repair(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "velmora-transcode: --repair читает один ФАЙЛ или стандартный ввод\n");
    return usage();
  }
  if (int refused = refuse_inputs(2, argc, argv)) return refused;
  std::string bytes;
  try {
    bytes = read_all(argc == 3 ? argv[2] : nullptr);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 1;
  }
  codec::Bytes pivot;
  codec::make_decoder("UTF-8")->decode(bytes, pivot, true);
  codec::RepairChain best = codec::repair(codec::from_pivot(pivot.view()), 1).front();
  std::string out = codec::to_pivot(best.text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::string chain;
  for (const auto& step : best.steps)
    chain += (chain.empty() ? "" : ", затем ") + step.enc_from + " → " + step.enc_to;
  std::fprintf(stderr, "%s\n", chain.empty() ? "Текст не требует исправления" : chain.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--detect") return detect(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--repair") return repair(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--help") return help();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", Velmora::get_version().c_str());
    return 0;
  }
  // Every other form that begins with an option is the in-place one or --recover.
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--")) {
    Options options;
    try {
      options = parse_options(argc, argv);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
      return usage(dynamic_cast<const Refused*>(&e) == nullptr);
    }
    try {
      use_the_windows_log(options);
      return in_place(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "velmora-transcode: нужны ИЗ, В и не больше одного ФАЙЛА\n");
    return usage();
  }
  return transcode(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
}
