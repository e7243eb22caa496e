/*
 * Finds the settings file for the running program, fills the settings object with built-in values,
 * overlays the file's text and writes the result back. The Config constructor fixes the paths and
 * built-in sections, load replaces or adds keys on top, and save writes out what is held. Values
 * are stored raw; "%%" and "%(name)s" are expanded at each read through SectionView::get, so a
 * changed key shows at once in the values that refer to it. Views point into the Config's section
 * list and must not outlive it. Text is UTF-8 in memory and in the locale's charset on disk.
 */
#include "config/config.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "config/lower.h"
#include "config/text.h"

namespace velmora::config {

namespace {

// The value being read is level 1. A chain may pass through ten values that hold "%" and end in a
// plain one; the eleventh with a "%" throws.
constexpr int max_expansion_level = 10;
constexpr std::string_view default_section = "DEFAULT";

std::string sys_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + system_error_text(err);
}

// Keys fold by Unicode's own mapping, not the locale's: a file read under a
// KOI8-R locale is already UTF-8 here, and a key must mean the same in every locale.
std::string fold_key(std::string_view key) {
  return text::unicode_lower(key);
}

// Decides whether load and save can skip iconv. Both spellings count, in either case.
bool is_utf8_name(std::string_view charset) {
  std::string n = text::ascii_lower(charset);
  return n == "utf-8" || n == "utf8";
}

// Strict conversion between the locale's charset and UTF-8. On failure returns
// false and sets bad_offset to the input offset where conversion stopped.
bool iconv_strict(std::string_view in, const std::string& from, const std::string& to,
                  std::string& out, std::size_t& bad_offset) {
  // iconv_open takes the target charset first, the source second.
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw Error("Кодировка локали " + (is_utf8_name(from) ? to : from) + " не поддерживается");
  }
  // Closes the descriptor on both the failing and the successful return.
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  out.clear();
  // iconv wants a non-const pointer, though it only advances it and leaves the input bytes alone.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, dst - buf);
    // E2BIG only means that buf is full: src and left have moved on, so the loop goes round with
    // an empty buffer. Any other error, a sequence cut short at the end of input included, stops
    // the conversion.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // left counts the bytes not consumed: with 10 bytes in and 4 left, the bad one is at offset
      // 6.
      bad_offset = in.size() - left;
      return false;
    }
  }
  char* dst = buf;  // a stateful charset returns to its initial state
  std::size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, dst - buf);
  return true;
}

std::size_t line_of_offset(std::string_view data, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < data.size(); ++i) {
    if (data[i] == '\n')
      ++line;
    else if (data[i] == '\r' && !(i + 1 < data.size() && data[i + 1] == '\n'))
      ++line;
  }
  return line;
}

// The pieces are views into s, which must outlive them unchanged. A line end at the very end adds
// no empty line: "a\r\nb\n" gives "a" and "b", and empty input gives nothing.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string quote(std::string_view s) {
  return "«" + std::string(s) + "»";
}

// Owns a descriptor until the scope ends. Code that closes it itself must set fd to -1, or the
// destructor would close the same number a second time.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

// Compares the key exactly, so the caller folds it first. The pointer leads into items and is good
// only until items grows.
const std::string* Section::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

std::string running_executable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) throw Error("Не удалось узнать путь к исполняемому файлу программы");
  return std::string(buf, n);
}

std::string locale_charset() {
  return nl_langinfo(CODESET);
}

// Looks at the form of the text alone. A reference to a key that does not exist passes here and
// throws when the value is read.
void check_store(std::string_view key, std::string_view value) {
  // First every "%%", then every complete reference in what is left.
  std::string unescaped;
  // Taking "%%" out from the left pairs the signs in order: "50%%" leaves "50", while "%%%" leaves
  // one "%" and is refused below.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 2, "%%") == 0)
      ++i;
    else
      unescaped += value[i];
  }
  std::string rest;
  for (std::size_t i = 0; i < unescaped.size();) {
    if (unescaped.compare(i, 2, "%(") == 0) {
      std::size_t close = unescaped.find(')', i + 2);
      // The name must not be empty and an "s" must follow the bracket. Otherwise the "%" is copied
      // to rest and causes the error: "%(a)s-5%" leaves "-5%" and throws.
      if (close != std::string::npos && close > i + 2 && close + 1 < unescaped.size() &&
          unescaped[close + 1] == 's') {
        i = close + 2;
        continue;
      }
    }
    rest += unescaped[i++];
  }
  auto pos = rest.find('%');
  if (pos != std::string::npos) {
    throw Error("Ошибка подстановки в значении " + quote(value) + " ключа " + quote(key) +
                ": одиночный «%» (знак процента пишется как «%%»)");
  }
}

namespace {

// The user's home: $HOME, else the password database; empty when neither knows.
std::string home_folder() {
  // Both sources count only when they start with "/", so that paths built on the result do not
  // depend on the working directory.
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return {};
}

// An XDG base folder: the variable when it holds an absolute path (the base
// directory rules ignore any other value), else the home folder and the default.
std::string xdg_folder(const char* variable, const std::string& home, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return home + fallback;
}

}  // namespace

void make_folders(const std::string& path) {
  // Starting at 1 skips the root. For "/a/b" the first slash found is at 2, which makes "/a"; the
  // next search finds none, so the whole path is made and the loop returns.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw Error(sys_error("Не удалось создать папку", part, errno));
    if (slash == std::string::npos) return;
  }
}

// Works out the paths first, since the built-in values below need the search folder.
Config::Config(std::string exe_path) {
  if (exe_path.empty()) exe_path = running_executable();
  auto slash = exe_path.rfind('/');
  std::string file = slash == std::string::npos ? exe_path : exe_path.substr(slash + 1);
  application_path_ = slash == std::string::npos ? std::string() : exe_path.substr(0, slash);
  auto dot = file.rfind('.');
  // Drops the last extension only: "tool.v2" gives "tool". A dot that starts or ends the name is
  // no extension, so ".tool" and "tool." stay whole.
  application_name_ =
      (dot == std::string::npos || dot == 0 || dot + 1 == file.size()) ? file : file.substr(0, dot);
  // Holds for a build folder; the installed branch below replaces it.
  config_file_ = application_path_ + "/" + application_name_ + ".ini";
  std::string log_folder = application_path_;
  std::string search_folder = application_path_;
  // The path is empty for a program directly under "/", and the marker is then looked for in the
  // root.
  const std::string folder = application_path_.empty() ? "/" : application_path_;
  const std::string marker =
      folder + (folder.back() == '/' ? "" : "/") + std::string(build_folder_marker);
  if (::access(marker.c_str(), F_OK) != 0) {
    // Installed: whether the folder is writable says nothing (root may write
    // /usr/bin), so it is never the place of anyone's settings.
    std::string home = home_folder();
    if (home.empty()) {
      throw Error(
          "Не удалось найти домашнюю папку пользователя (переменная HOME не задана): "
          "настройки и лог хранить негде");
    }
    // save reads this flag too: only an installed copy has its settings folder created.
    beside_executable_ = false;
    config_file_ = xdg_folder("XDG_CONFIG_HOME", home, "/.config") + "/velmora/velmora.ini";
    log_folder = xdg_folder("XDG_STATE_HOME", home, "/.local/state") + "/velmora";
    search_folder = home;
  }
  // The slash is added only when the folder does not end in one: "/build" with the name "tool"
  // gives "/build/tool.log".
  log_file_ = (log_folder.empty() || log_folder.back() != '/' ? log_folder + "/" : log_folder) +
              (beside_executable_ ? application_name_ : std::string("velmora")) + ".log";

  // A "%" in the program's folder would read as the start of a reference.
  std::string path_value;
  // set refuses a lone "%", and get turns the pair back into one: "/home/50%" is stored as
  // "/home/50%%" and read as "/home/50%".
  for (char c : search_folder) path_value += (c == '%') ? std::string("%%") : std::string(1, c);

  // The order here is the order in which save writes them. Keys that load finds in the file
  // replace these in place, and new ones go after them.
  const std::pair<const char*, std::vector<std::pair<const char*, std::string>>> builtin[] = {
      {"velmora",
       {{"text_encodings", "UTF-8, windows-1251, koi8-r, cp866, ISO 8859-5"},
        {"file_encodings", "UTF-8, UTF-8 (BOM), windows-1251, koi8-r, cp866, ISO 8859-5"},
        {"big_file_size", "1048576"},
        {"big_file_lines_chunk", "1000"}}},
      {"text_converter", {{"enc_from", "windows-1251"}, {"enc_to", "UTF-8"}}},
      {"files_converter",
       {{"path", path_value},
        {"mask", "*.txt"},
        {"enc_from", "windows-1251"},
        {"enc_to", "UTF-8"},
        {"save_origin", "True"},
        {"origin_ext", "~"},
        {"search_in_subdirectories", "True"},
        {"skip_lossy", "True"}}},
      {"bom_remover", {{"path", path_value}, {"mask", "*.*"}}},
  };
  for (const auto& [name, keys] : builtin) {
    SectionView view(*this, add_section(name));
    for (const auto& [key, value] : keys) view.set(key, value);
  }
}

// Names match exactly, case included. "DEFAULT" lives outside sections_, which is why
// section_names does not list it.
Section* Config::find_section(std::string_view name) {
  if (name == default_section) return &defaults_;
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Does not look for an existing section of that name; load calls find_section first. The reference
// stays good when more sections are added, because a list does not move its elements.
Section& Config::add_section(std::string name) {
  sections_.push_back(Section{std::move(name), {}});
  return sections_.back();
}

SectionView Config::operator[](std::string_view section) {
  Section* s = find_section(section);
  if (!s) throw Error("В настройках нет раздела " + quote(section));
  return SectionView(*this, *s);
}

std::vector<std::string> Config::section_names() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

// Reads the whole file, brings it to UTF-8, then walks the lines once. Value lines are gathered
// per key and joined only after the walk, as a value may run over several lines. Duplicates and
// text before the first header throw at once; lines that make no sense are collected and reported
// together.
void Config::load() {
  int fd = ::open(config_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // missing or unreadable: the defaults stand
  Fd file(fd);
  struct stat st;
  // Opening a folder for reading succeeds, so the type has to be checked on the open descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // a folder, a device
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(sys_error("Не удалось прочитать файл настроек", config_file_, errno));
    }
    if (n == 0) break;
    raw.append(buf, n);
  }

  std::string charset = locale_charset();
  std::string data;
  if (is_utf8_name(charset)) {
    // A prefix shorter than the text ends at the first bad byte, and its offset gives the line for
    // the message.
    std::size_t good = text::valid_utf8_prefix(raw);
    if (good != raw.size()) {
      throw Error("Файл настроек " + config_file_ + ", строка " +
                  std::to_string(line_of_offset(raw, good)) + ": текст не в кодировке " + charset);
    }
    data = std::move(raw);
  } else {
    std::size_t bad = 0;
    // The offset counts bytes of raw, so the line is counted in raw and not in the converted text.
    if (!iconv_strict(raw, charset, "UTF-8", data, bad)) {
      throw Error("Файл настроек " + config_file_ + ", строка " +
                  std::to_string(line_of_offset(raw, bad)) + ": текст не в кодировке " + charset);
    }
  }

  Section* current = nullptr;
  // The key that continuation lines extend. It holds an index because items may reallocate when a
  // key is appended.
  struct OpenKey {
    Section* section;
    std::size_t index;
  };
  std::optional<OpenKey> open;
  // Indentation of the last header or key line; only a line indented deeper can continue a value.
  std::size_t reference_indent = 0;
  // Covers this one reading, so a built-in section may appear in the file once without being taken
  // for a repeat.
  std::set<std::string> headers_seen;
  std::set<std::pair<std::string, std::string>> keys_seen;
  std::map<std::pair<Section*, std::size_t>, std::vector<std::string>> values;
  std::vector<std::pair<std::size_t, std::string>> errors;

  // The lines are views into data, which must not change until the walk is over.
  auto lines = split_lines(data);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::size_t number = n + 1;
    std::string_view line = lines[n];
    std::string_view trimmed = text::trim(line);
    std::size_t indent = text::indentation(line);
    // A comment inside a multi-line value is skipped and does not end the value.
    if (!trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';')) continue;
    // A blank line may belong to the middle of a value, so it is kept for now; those at the end
    // are dropped when the lines are joined.
    if (trimmed.empty()) {
      if (open) values[{open->section, open->index}].emplace_back();
      continue;
    }
    // Comes before the header and key tests, so a deeper "[x]" or "a = b" under an open key is
    // value text. "path = /a" followed by an indented "/b" gives "/a\n/b".
    if (open && indent > reference_indent) {
      values[{open->section, open->index}].emplace_back(trimmed);
      continue;
    }
    if (trimmed[0] == '[') {
      // The last bracket closes the name, so "[a]b]" names "a]b". "[]" is no header and falls
      // through to the key handling.
      auto close = trimmed.rfind(']');
      if (close != std::string_view::npos && close > 1) {
        std::string name(trimmed.substr(1, close - 1));
        reference_indent = indent;
        open.reset();
        // This branch makes no repeat check: "DEFAULT" may come several times, though its keys
        // still may not repeat.
        if (name == default_section) {
          current = &defaults_;
        } else if (Section* s = find_section(name)) {
          if (headers_seen.count(name)) {
            throw Error("Файл настроек " + config_file_ + ", строка " + std::to_string(number) +
                        ": раздел " + quote(name) + " уже был");
          }
          current = s;
        } else {
          current = &add_section(name);
        }
        headers_seen.insert(name);
        continue;
      }
    }
    if (!current) {
      throw Error("Файл настроек " + config_file_ + ", строка " + std::to_string(number) +
                  ": строка до заголовка первого раздела: " + quote(line));
    }
    // The first of either sign splits the line: "url: a=b" gives the key "url" and the value
    // "a=b".
    auto delim = trimmed.find_first_of("=:");
    if (delim != std::string_view::npos) {
      std::string_view raw_key = text::trim(trimmed.substr(0, delim));
      if (raw_key.empty()) {
        errors.emplace_back(number, std::string(line));
        // Without a key there is nothing for the next indented lines to continue.
        open.reset();
        continue;
      }
      std::string key = fold_key(raw_key);
      // Keys are compared after folding, so "Mask" and "mask" in one section are duplicates.
      if (!keys_seen.insert({current->name, key}).second) {
        throw Error("Файл настроек " + config_file_ + ", строка " + std::to_string(number) +
                    ": ключ " + quote(key) + " в разделе " + quote(current->name) + " уже был");
      }
      std::string value(text::trim(trimmed.substr(delim + 1)));
      // A known key keeps its place and a new one is appended, with an empty value until the lines
      // are joined below.
      std::size_t index = current->items.size();
      for (std::size_t i = 0; i < current->items.size(); ++i)
        if (current->items[i].first == key) index = i;
      if (index == current->items.size()) current->items.emplace_back(key, std::string());
      values[{current, index}] = {value};
      // SectionView::get uses this number to point at the line when the value cannot be expanded.
      key_lines_[{current->name, key}] = number;
      open = OpenKey{current, index};
      reference_indent = indent;
      continue;
    }
    errors.emplace_back(number, std::string(line));
  }

  // The lines "a", "", "b", "" become "a\n\nb". The text is stored without check_store, so a wrong
  // "%" shows up when the key is read.
  for (auto& [where, value_lines] : values) {
    while (!value_lines.empty() && value_lines.back().empty()) value_lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < value_lines.size(); ++i) {
      if (i) joined += '\n';
      joined += value_lines[i];
    }
    where.first->items[where.second].second = std::move(joined);
  }

  if (!errors.empty()) {
    std::string message = "Файл настроек " + config_file_ + ": непонятные строки:";
    for (const auto& [number, line] : errors)
      message += "\n\tстрока " + std::to_string(number) + ": " + quote(line);
    throw Error(message);
  }
}

// Builds and converts the whole text before touching the disk, so a character that the charset
// lacks leaves no folder or temporary file behind.
void Config::save() const {
  std::string out;
  auto write_section = [&out](const Section& s) {
    out += "[" + s.name + "]\n";
    for (const auto& [key, value] : s.items) {
      out += key + " = ";
      // The tab makes each further line deeper than its key, which is how load recognises a
      // continuation: "a\nb" is written as "a", a line end, a tab and "b".
      for (char c : value) out += (c == '\n') ? std::string("\n\t") : std::string(1, c);
      out += '\n';
    }
    out += '\n';
  };
  if (!defaults_.items.empty()) write_section(defaults_);
  for (const auto& s : sections_) write_section(s);

  std::string charset = locale_charset();
  if (!is_utf8_name(charset)) {
    std::string encoded;
    std::size_t bad = 0;
    if (!iconv_strict(out, "UTF-8", charset, encoded, bad)) {
      throw Error("Не удалось записать файл настроек " + config_file_ + ": в строке " +
                  std::to_string(line_of_offset(out, bad)) +
                  " есть знак, которого нет в кодировке " + "локали " + charset);
    }
    out = std::move(encoded);
  }

  // The user's settings folder is made on the first write.
  if (!beside_executable_) make_folders(config_file_.substr(0, config_file_.rfind('/')));
  // Written beside the old file and renamed over it, so a failure part-way leaves
  // the old file whole.
  std::string tmp = config_file_ + ".XXXXXX";
  // Replaces the X's inside tmp with the name it chose, so tmp is the real path from here on.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw Error(sys_error("Не удалось записать файл настроек", config_file_, errno));
  Fd file(fd);
  // err is a copy taken before unlink runs, which may change errno. The descriptor is closed by Fd
  // as the exception leaves.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw Error(sys_error("Не удалось записать файл настроек", config_file_, err));
  };
  struct stat st;
  mode_t mode;
  // An existing file keeps its permission bits, since the rename puts a new file in its place.
  if (::stat(config_file_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
    // file gets 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) fail(errno);
  for (std::size_t done = 0; done < out.size();) {
    // write may take only part of the data; done moves on by what was taken.
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += n;
  }
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail(errno);
  int closed = ::close(fd);
  // The number is given up even when close reported an error, so Fd must not close it again.
  file.fd = -1;
  if (closed != 0) fail(errno);
  if (::rename(tmp.c_str(), config_file_.c_str()) != 0) fail(errno);
}

std::string Config::to_string() const {
  // Lengths in front of every name and value keep the text unambiguous.
  std::string out;
  // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc". Without the lengths both would
  // read "abc".
  auto field = [&out](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  for (const auto& s : sections_) {
    out += '[';
    field(s.name);
    for (const auto& [key, value] : s.items) {
      field(key);
      // SectionView takes non-const references, but get changes nothing. It throws when a value
      // cannot be expanded, and so does to_string.
      field(SectionView(const_cast<Config&>(*this), const_cast<Section&>(s)).get(key));
    }
    // Inherited keys count for each section, except those that the section overrides itself.
    for (const auto& [key, value] : defaults_.items) {
      if (s.find(key)) continue;
      field(key);
      field(SectionView(const_cast<Config&>(*this), const_cast<Section&>(s)).get(key));
    }
    out += ']';
  }
  return out;
}

// The section's own key wins over "DEFAULT". The key must already be folded.
const std::string* Config::lookup(const Section& section, std::string_view key) const {
  if (const std::string* v = section.find(key)) return v;
  return defaults_.find(key);
}

std::string Config::expand(const Section& section, std::string_view value) const {
  return expand_at(section, value, 1);
}

// Works from left to right and recurses for references. These are looked up from the section being
// read, even in a value inherited from "DEFAULT", so a default may use a key that the section
// sets. A key that refers to itself climbs one level a turn until the limit throws.
std::string Config::expand_at(const Section& section, std::string_view value, int level) const {
  if (level > max_expansion_level) {
    throw Error("подстановка глубже " + std::to_string(max_expansion_level) +
                " уровней (ссылка на саму себя?)");
  }
  if (value.find('%') == std::string_view::npos) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c != '%') {
      auto next = value.find('%', i);
      if (next == std::string_view::npos) next = value.size();
      out.append(value.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= value.size()) throw Error("«%» в конце значения " + quote(value));
    if (value[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (value[i + 1] != '(') {
      throw Error("после «%» должен идти «%» или «(»: " + quote(value));
    }
    // In "%(enc)s.txt" the bracket is at 5 and the "s" at 6; the name is the 3 characters from 2,
    // and reading goes on at 7.
    std::size_t close = value.find(')', i + 2);
    if (close == std::string_view::npos || close == i + 2 || close + 1 >= value.size() ||
        value[close + 1] != 's') {
      throw Error("неверная ссылка в значении " + quote(value));
    }
    std::string name = fold_key(value.substr(i + 2, close - i - 2));
    const std::string* ref = lookup(section, name);
    if (!ref) throw Error("нет ключа " + quote(name) + ", на который ссылается " + quote(value));
    // Only a value with a "%" needs another level; plain text is appended as it is.
    if (ref->find('%') != std::string::npos) {
      out += expand_at(section, *ref, level + 1);
    } else {
      out += *ref;
    }
    i = close + 2;
  }
  return out;
}

std::string SectionView::get(std::string_view key) const {
  std::string k = fold_key(key);
  const std::string* value = config_->lookup(*section_, k);
  if (!value) throw Error("Нет ключа " + quote(k) + " в разделе " + quote(section_->name));
  // Errors from expand do not say which key was asked for, so they are caught here and thrown
  // again with the key, the section and, if known, the line.
  try {
    return config_->expand(*section_, *value);
  } catch (const Error& e) {
    const std::string what = "неверное значение ключа " + quote(k) + " в разделе " +
                             quote(section_->name) + ": " + e.what();
    // A value read from the file is named by its line, so that it can be found.
    const std::string& owner = section_->find(k) ? section_->name : std::string(default_section);
    // Keys that the file did not set, such as built-in ones, have no entry, and their message
    // names no file.
    auto line = config_->key_lines_.find({owner, k});
    if (line == config_->key_lines_.end()) throw Error("Настройки: " + what);
    throw Error("Файл настроек " + config_->config_file_ + ", строка " +
                std::to_string(line->second) + ": " + what);
  }
}

// The check comes before any change, so a refused value leaves the section as it was. The raw text
// is stored in memory; the file changes only with save.
void SectionView::set(std::string_view key, std::string_view value) {
  std::string k = fold_key(key);
  if (!value.empty()) check_store(k, value);
  for (auto& [existing, stored] : section_->items) {
    if (existing == k) {
      stored = value;
      return;
    }
  }
  section_->items.emplace_back(k, std::string(value));
}

}  // namespace velmora::config
