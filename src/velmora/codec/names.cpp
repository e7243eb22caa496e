/*
 * Turns a charset name from a caller into a decoder or encoder for it. The name is reduced to a
 * normalised key and tested against the UTF-8 aliases, then looked up in an index of the names
 * iconv accepts. The index is filled at the first lookup that needs it, from the built-in list and
 * the gconv configuration files, and gives back the spelling to hand to iconv. Each factory then
 * takes the first route that applies: UTF-8, a single-byte table, or iconv. A name found nowhere
 * ends in an Error.
 */
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "velmora/codec/internal.h"

namespace velmora::codec {

// ---------------------------------------------------------------------------
// Names

std::string normalise_name(std::string_view name) {
  std::string out;
  // Remembers skipped characters until a kept one follows, so a run of them becomes one hyphen and
  // those at either end vanish: " ISO_8859--1 " gives "iso-8859-1". A name without any kept
  // character gives an empty string.
  bool separator = false;
  for (char c : name) {
    // The ranges are spelled out so that the result does not depend on the locale; bytes of
    // non-ASCII characters count as separators.
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!keep) {
      separator = true;
      continue;
    }
    if (separator && !out.empty()) out += '-';
    separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

namespace {

// glibc's own converters, which no gconv-modules file lists.
const char* const builtin_names[] = {"UTF-8",
                                     "UTF8",
                                     "ISO-IR-193",
                                     "OSF05010001",
                                     "ISO-10646/UTF-8",
                                     "UCS-4",
                                     "UCS-4BE",
                                     "CSUCS4",
                                     "ISO-10646",
                                     "10646-1:1993",
                                     "OSF00010104",
                                     "OSF00010105",
                                     "OSF00010106",
                                     "WCHAR_T",
                                     "UCS-4LE",
                                     "UCS-2",
                                     "OSF00010100",
                                     "OSF00010101",
                                     "OSF00010102",
                                     "ANSI_X3.4-1968",
                                     "ISO-IR-6",
                                     "ANSI_X3.4-1986",
                                     "ISO_646.IRV:1991",
                                     "ASCII",
                                     "ISO646-US",
                                     "US-ASCII",
                                     "US",
                                     "IBM367",
                                     "CP367",
                                     "CSASCII",
                                     "OSF00010020",
                                     "UNICODEBIG",
                                     "UCS-2BE",
                                     "UCS-2LE",
                                     "UNICODELITTLE",
                                     "UTF-16",
                                     "UTF16",
                                     "UTF-16LE",
                                     "UTF-16BE",
                                     "UTF-32",
                                     "UTF32",
                                     "UTF-32LE",
                                     "UTF-32BE",
                                     "UTF-7",
                                     "UTF7",
                                     "UTF-7-IMAP"};

// Names that glibc resolves to UTF-8: ours serves them.
bool is_utf8_alias(const std::string& normalised) {
  // The comparison is exact, so the argument must already be normalised: "ISO-10646/UTF-8" matches
  // only as "iso-10646-utf-8".
  return normalised == "utf-8" || normalised == "utf8" || normalised == "iso-ir-193" ||
         normalised == "osf05010001" || normalised == "iso-10646-utf-8" ||
         normalised == "iso-10646-utf8";
}

// Adds the names from one configuration file to the index. A file that cannot be opened yields no
// lines and so adds nothing.
void read_gconv_modules(const std::string& file,
                        std::unordered_map<std::string, std::string>& index) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    // Both kinds of line need at least three words; blank and shorter lines drop out here, and
    // words after the third are ignored.
    if (!(words >> kind >> a >> b)) continue;
    if (kind != "alias" && kind != "module") continue;
    // Either column may hold a charset name: an alias and its target, or the two ends of a
    // module's conversion. The loop works on copies, which it trims.
    for (std::string name : {a, b}) {
      // Names end in "//"; one with a "/" inside names a variant we do not offer.
      while (!name.empty() && name.back() == '/') name.pop_back();
      // INTERNAL is glibc's own intermediate form, not a charset to offer.
      if (name.empty() || name == "INTERNAL" || name.find('/') != std::string::npos) continue;
      // emplace keeps an existing entry, so the first spelling read for a key wins: built-in names
      // over files, and earlier directories over later ones.
      index.emplace(normalise_name(name), name);
    }
  }
}

// Every charset name that glibc iconv knows, by its normalised form.
const std::unordered_map<std::string, std::string>& name_index() {
  // Built once, even when several threads arrive together. Later changes to GCONV_PATH or to the
  // files are not noticed.
  static const auto index = [] {
    std::unordered_map<std::string, std::string> names;
    for (const char* name : builtin_names) names.emplace(normalise_name(name), name);
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("GCONV_PATH")) {
      std::string list = env;
      // A missing colon is clamped to the end of the list, which makes the last directory an
      // ordinary item; start then passes the size and ends the loop. Empty items are skipped:
      // "/a::/b" gives "/a" and "/b".
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start) dirs.push_back(list.substr(start, colon - start));
        start = colon + 1;
      }
    }
    // Appended after the GCONV_PATH directories, so that those take precedence. A directory that
    // does not exist contributes nothing.
    for (const char* d : {"/usr/lib/x86_64-linux-gnu/gconv", "/usr/lib/aarch64-linux-gnu/gconv",
                          "/usr/lib/i386-linux-gnu/gconv", "/usr/lib64/gconv", "/usr/lib/gconv"})
      dirs.emplace_back(d);
    for (const auto& dir : dirs) {
      read_gconv_modules(dir + "/gconv-modules", names);
      if (DIR* d = ::opendir((dir + "/gconv-modules.d").c_str())) {
        std::vector<std::string> files;
        while (dirent* e = ::readdir(d)) {
          // Copied because the next readdir may overwrite the entry.
          std::string f = e->d_name;
          if (f.size() > 5 && f.ends_with(".conf")) files.push_back(dir + "/gconv-modules.d/" + f);
        }
        ::closedir(d);
        // readdir promises no order; sorting keeps the choice between two spellings of one key the
        // same from run to run.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) read_gconv_modules(f, names);
      }
    }
    return names;
  }();
  return index;
}

}  // namespace

namespace detail {

// Must not return: resolve() goes on to use its iterator after calling this. The message quotes
// the caller's own spelling.
void unknown(std::string_view name) {
  throw Error("Неизвестная кодировка: " + std::string(name));
}

// Gives either the UTF-8 flag with no iconv name, or the indexed spelling: "us_ascii" becomes the
// key "us-ascii" and yields "US-ASCII".
Resolved resolve(std::string_view name) {
  std::string key = normalise_name(name);
  if (key.empty()) unknown(name);
  // Tested before the index, which holds UTF-8 names too and would send them to iconv.
  if (is_utf8_alias(key)) return {true, {}};
  const auto& index = name_index();
  auto it = index.find(key);
  if (it == index.end()) unknown(name);
  return {false, it->second};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Factories

using namespace detail;

// A null table means that the charset is not single-byte, and iconv takes over. A table belongs to
// the cache behind single_byte_table(), so the decoder only borrows it.
std::unique_ptr<Decoder> make_decoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return utf8_decoder();
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return single_byte_decoder(t);
  return iconv_decoder(r.iconv_name, name);
}

std::unique_ptr<Encoder> make_encoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return utf8_encoder();
  // With strict off, a lone surrogate in the input counts as one character and is written as one
  // "?".
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return single_byte_encoder(t, false);
  return iconv_encoder(r.iconv_name, name);
}

// Same choice of route as make_decoder(), with the strict converters. The single-byte one throws
// IllFormed with the byte's offset at the first undefined byte, where the ordinary one writes
// U+FFFD.
std::unique_ptr<Decoder> make_strict_decoder(std::string_view name) {
  Resolved r = resolve(name);
  if (r.utf8) return strict_utf8_decoder();
  if (const SingleByteTable* t = single_byte_table(r.iconv_name, name))
    return strict_single_byte_decoder(t);
  return strict_iconv_decoder(r.iconv_name, name);
}

}  // namespace velmora::codec
