/*
 * Drives whole file conversions in a temporary folder and checks the file, its neighbours, the log
 * and the progress messages. The setting big_file_size splits the work: up to that size a file is
 * converted silently, and above it through a temporary copy with a message after chunks of lines,
 * so many tests run once for each path. The fixture owns folder, settings and engine, and its
 * callbacks can stop, throw or call the engine again. Recover adds files left half written by a
 * killed process, which recover() mends from the journal and the copy.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "support/crash.h"
#include "support/temp_dir.h"
#include "velmora/velmora.h"

namespace velmora {
namespace {

using velmora::testing::exists;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

// At each position looks for one of six letters and, when found, writes its byte and skips its
// UTF-8 length; anything else is copied byte by byte. A Cyrillic letter outside the table would
// therefore stay UTF-8 and spoil the text, so a new test word may need a new row.
std::string cp1251(std::string_view utf8_text) {
  // The few letters the tests use, in windows-1251.
  static const std::pair<std::string_view, char> letters[] = {
      {"П", '\xCF'}, {"р", '\xF0'}, {"и", '\xE8'}, {"в", '\xE2'}, {"е", '\xE5'}, {"т", '\xF2'}};
  std::string out;
  for (std::size_t i = 0; i < utf8_text.size();) {
    bool found = false;
    for (const auto& [u, b] : letters) {
      if (utf8_text.substr(i).starts_with(u)) {
        out += b, i += u.size(), found = true;
        break;
      }
    }
    if (!found) out += utf8_text[i++];
  }
  return out;
}

// Latin small letters as the windows-1251 small letters at the same place of the
// alphabet (a → а): a text of the same length that the conversion changes, since
// an ASCII file is left as it is.
std::string cyr(std::string_view ascii) {
  // For example "line" becomes EB E8 ED E5, as l is the twelfth letter and E0 + 11 is EB. Line
  // ends, capitals and digits stay, so offsets and percentages can be worked out from the ASCII
  // text, while the UTF-8 result takes two bytes for each changed letter.
  std::string out(ascii);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(0xE0 + (c - 'a'));
  return out;
}

// Members are built in this order and destroyed in reverse, so the folder is there before the
// engine names its log and goes last. Tests change the settings after the engine is built and
// expect the next call to follow them.
class ConvertFile : public ::testing::Test {
 protected:
  TempDir dir;
  config::Config config{dir / "velmora"};
  Velmora engine{config, dir / "velmora.log"};
  std::vector<std::string> messages;

  // A file is large when it has more bytes than the first value, so "0" sends any file that isn't
  // empty down the large path and "-1" even an empty one. The second value is the number of lines
  // between two progress messages.
  void settings(const std::string& big, const std::string& chunk = "1000") {
    config["velmora"].set("big_file_size", big);
    config["velmora"].set("big_file_lines_chunk", chunk);
  }
  // Records every message; answers false to the stop_at-th percentage message.
  ProgressCallback recorder(int stop_at = 0) {
    // The count of percentages lives in the lambda, but the first two messages are skipped by the
    // length of the shared list. A stop therefore lands where it is meant only if messages was
    // empty before the call. With stop_at 0 the count never matches and the answer stays true.
    return [this, stop_at, seen = 0](const std::string& text) mutable {
      messages.push_back(text);
      bool percentage =
          messages.size() > 2 && !text.ends_with("восстановление из временного файла");
      return !(percentage && ++seen == stop_at);
    };
  }
  Result convert(const std::string& from, const std::string& to, const std::string& name,
                 bool save_origin = false, const std::string& ext = "~", int stop_at = 0,
                 const Policy& policy = {}) {
    return engine.convert_file(from, to, dir / name, save_origin, ext, recorder(stop_at), policy);
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted for comparison with a literal list.
    // The order is by bytes: a Cyrillic name comes after "velmora.log".
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log() { return read_file(dir / "velmora.log"); }
};

struct ContentCase {
  std::string name;
  std::string from, to, before, after;
};

// The spelling of the source matters for a leading BOM: exactly "UTF-8" drops it, while "utf-8"
// keeps it as a character, which windows-1251 can write only as "?". A BOM target ends up with one
// mark even when the source had its own, and line ends pass through unchanged, a lone CR at the
// end included.
TEST_F(ConvertFile, ContentOnBothPaths) {
  const ContentCase cases[] = {
      {"crlf_kept", "windows-1251", "UTF-8", cp1251("Привет\r\nтри\r\n"), "Привет\r\nтри\r\n"},
      {"bom_target", "windows-1251", "UTF-8 (BOM)", cp1251("Привет\r\n"), "\xEF\xBB\xBFПривет\r\n"},
      {"one_bom_only", "UTF-8", "UTF-8 (BOM)", "\xEF\xBB\xBFx\n", "\xEF\xBB\xBFx\n"},
      {"no_bom_for_utf8", "UTF-8", "UTF-8", "\xEF\xBB\xBFx\n", "x\n"},
      {"lower_case_utf8_keeps_bom", "utf-8", "windows-1251", "\xEF\xBB\xBFx", "?x"},
      {"lower_case_utf8_to_utf8", "utf-8", "UTF-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"ill_formed", "UTF-8", "UTF-8", "a\xC0\xAF\xE2\x82\n",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"to_single_byte", "UTF-8", "koi8-r", "Ж€\n", "\xF6?\n"},
      {"utf16", "UTF-8", "UTF-16LE", "a\r\nb", std::string("a\0\r\0\n\0b\0", 8)},
      {"from_utf16", "UTF-16LE", "UTF-8", std::string("a\0\r\0\n\0b\0\r\0", 10), "a\r\nb\r"},
  };
  Policy allow;
  // Some cases replace characters, and without this permission the engine would leave those files
  // as they are.
  allow.allow_loss = true;
  for (const char* big : {"1048576", "0"}) {
    // A chunk of one line makes the large path stop for a message after each line, so state
    // carried between chunks is tested too.
    settings(big, "1");
    for (const auto& c : cases) {
      write_file(dir / "f", c.before);
      Result r = convert(c.from, c.to, "f", false, "~", 0, allow);
      EXPECT_TRUE(r.success) << c.name << " " << big << " " << r.error.value_or("");
      EXPECT_EQ(read_file(dir / "f"), c.after) << c.name << " big_file_size " << big;
    }
  }
  // Neither a temporary copy nor a journal is left after any case, and no backup was asked for.
  EXPECT_EQ(listing(), (std::vector<std::string>{"f", "velmora.log"}));
}

TEST_F(ConvertFile, EmptyFiles) {
  write_file(dir / "e", "");
  ASSERT_TRUE(convert("windows-1251", "UTF-8 (BOM)", "e").success);
  EXPECT_EQ(read_file(dir / "e"), "\xEF\xBB\xBF");  // the small path writes even an empty text
  write_file(dir / "e", "");
  // An empty file has 0 bytes, which is more than -1, so this is the way to bring it to the large
  // path.
  settings("-1");
  ASSERT_TRUE(convert("windows-1251", "UTF-8 (BOM)", "e").success);
  EXPECT_EQ(read_file(dir / "e"), "");  // the large path writes nothing at all
  // Both messages come from the large path: the one about the copy and "0.0%". Without a line
  // there is nothing more to report, and the small path sent none.
  EXPECT_EQ(messages.size(), 2u);
}

// Takes off exactly one mark, so the second of two stays as text, and a file without a mark still
// counts as a success.
TEST_F(ConvertFile, RemoveBom) {
  settings("1048576");
  struct Case {
    std::string before, after;
  } cases[] = {{"\xEF\xBB\xBF"
                "a\n",
                "a\n"},
               {"\xEF\xBB\xBF\xEF\xBB\xBF"
                "a",
                "\xEF\xBB\xBF"
                "a"},
               {"ok \xD0\x96\n", "ok \xD0\x96\n"}};
  for (const auto& c : cases) {
    write_file(dir / "b.txt", c.before);
    EXPECT_TRUE(engine.remove_bom(dir / "b.txt", recorder()).success);
    EXPECT_EQ(read_file(dir / "b.txt"), c.after);
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"b.txt", "velmora.log"}));
  // The log names this operation as a conversion from UTF-8 to UTF-8, with the same record layout
  // as any other.
  EXPECT_NE(log().find("\tUTF-8 → UTF-8\t" + (dir / "b.txt") + "\tsuccess\n"), std::string::npos);
}

TEST_F(ConvertFile, PathChoiceAndProgressMessages) {
  struct Case {
    std::string name, bytes, from, big, chunk;
    std::vector<std::string>
        percentages;  // after "0.0%"; empty vector with big = size: none at all
  } cases[] = {
      {"lf", cyr("a\nb\nc\n"), "windows-1251", "0", "1", {"33.3%", "66.7%", "100.0%"}},
      {"lone_cr", cyr("a\rb\rc\r"), "windows-1251", "0", "1", {"33.3%", "66.7%", "100.0%"}},
      {"crlf", cyr("a\r\nb\r\nc"), "windows-1251", "0", "1", {"42.9%", "85.7%", "100.0%"}},
      {"bom_counts",
       "\xEF\xBB\xBF"
       "a\nb\n",
       "UTF-8",
       "0",
       "1",
       {"71.4%", "100.0%"}},
      {"chunk_2", cyr("a\nb\nc\nd\ne"), "windows-1251", "8", "2", {"22.2%", "66.7%", "100.0%"}},
      {"no_line_end", cyr("abc"), "windows-1251", "2", "1", {"100.0%"}},
      // UTF-16: lines are cut in the decoded text, read up to the end of a 4 KiB piece.
      {"utf16",
       std::string("a\0\n\0b\0\n\0c\0", 10),
       "UTF-16LE",
       "0",
       "1",
       {"100.0%", "100.0%", "100.0%"}},
      {"utf16_ends_with_lf",
       std::string("a\0\n\0b\0\n\0", 8),
       "UTF-16LE",
       "0",
       "1",
       {"100.0%", "100.0%"}},
  };
  for (const auto& c : cases) {
    settings(c.big, c.chunk);
    write_file(dir / "p", c.bytes);
    // The recorder appends, so without this the messages of the case before would stand in front.
    messages.clear();
    ASSERT_TRUE(convert(c.from, "UTF-8", "p").success) << c.name;
    std::vector<std::string> want = {"Обработка " + (dir / "p") + ": создание временной копии",
                                     "Обработка " + (dir / "p") + ": 0.0%"};
    for (const auto& pct : c.percentages) want.push_back("Обработка " + (dir / "p") + ": " + pct);
    EXPECT_EQ(messages, want) << c.name;
  }
  // Exactly big_file_size bytes: the small path, without a message.
  settings("6");
  write_file(dir / "p", cyr("a\nb\nc\n"));
  messages.clear();
  ASSERT_TRUE(convert("windows-1251", "UTF-8", "p").success);
  EXPECT_TRUE(messages.empty());
  settings("5");
  write_file(dir / "p", cyr("a\nb\nc\n"));
  ASSERT_TRUE(convert("windows-1251", "UTF-8", "p").success);
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(ConvertFile, ACrLfSplitBetweenReadsIsOneLineEnd) {
  // Reads are 1 MiB; the CR is the last byte of the first read.
  std::string big(1 << 20, 'x');
  // One letter outside ASCII is enough to make the conversion change the file; pure ASCII would be
  // left alone without any progress.
  big[0] = '\xCF';  // «П»
  big[(1 << 20) - 1] = '\r';
  big += "\nend\n";
  write_file(dir / "s", big);
  settings("0", "1");
  ASSERT_TRUE(convert("windows-1251", "UTF-8", "s").success);
  // Two opening messages and one for each of the two lines. If the CR at the end of one read and
  // the LF at the start of the next counted as two line ends, there would be a fifth.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[2].ends_with(": 100.0%"));  // offset 1048577 of 1048581
  EXPECT_EQ(read_file(dir / "s"), "П" + big.substr(1));
}

TEST_F(ConvertFile, ReportsAfterLinesOneThousandAndOneAndTwoThousandAndOne) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += cyr("line\n");
  write_file(dir / "l", text);
  settings("0");
  ASSERT_TRUE(convert("windows-1251", "UTF-8", "l").success);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(messages[2].ends_with(": 0.0%"));  // after line 1 of 2500
  EXPECT_TRUE(messages[3].ends_with(": 40.0%"));
  EXPECT_TRUE(messages[4].ends_with(": 80.0%"));
}

TEST_F(ConvertFile, AStopPutsTheFileBackAsItWas) {
  settings("0", "1");
  const std::string before = cp1251("Привет\nтри\n");
  write_file(dir / "s.txt", before);
  ::chmod((dir / "s.txt").c_str(), 0640);
  // The first entry is the access time and the second the modification time; both lie far in the
  // past, so any write that isn't undone shows.
  struct timespec old_times[2] = {{1000000000, 0}, {1200000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "s.txt").c_str(), old_times, 0);
  struct stat st_before;
  ::stat((dir / "s.txt").c_str(), &st_before);

  // Stops at the third message, after the first line has already been written over the file, so
  // there is something to put back.
  Result r = convert("windows-1251", "UTF-8", "s.txt", true, "~", 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Обработка была прервана");
  EXPECT_TRUE(messages.back().ends_with(": восстановление из временного файла"));
  EXPECT_EQ(read_file(dir / "s.txt"), before);
  struct stat st;
  ::stat((dir / "s.txt").c_str(), &st);
  // The same inode shows that the content was written back into the file itself and no other file
  // was renamed over it, which would have cut hard links.
  EXPECT_EQ(st.st_ino, st_before.st_ino);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(listing(), (std::vector<std::string>{"s.txt", "velmora.log"}));  // no copy, no backup
  EXPECT_TRUE(log().ends_with("\tfail\tОбработка была прервана\n"));

  // A false answer to the first two messages stops nothing.
  ProgressCallback no = [](const std::string&) { return false; };
  settings("0", "1000");
  EXPECT_FALSE(engine.convert_file("windows-1251", "UTF-8", dir / "s.txt", false, "", no).success);
  // Its only line has no line end, so the one percentage comes when all the text is converted; a
  // false answer even then undoes the whole conversion.
  write_file(dir / "one", cyr("x"));
  EXPECT_FALSE(engine.convert_file("windows-1251", "UTF-8", dir / "one", false, "", no).success);
  settings("0", "5");
  write_file(dir / "two", cyr("x\ny\n"));
  int calls = 0;
  // Answers true twice and false from the third message on, so the stop comes from the first
  // percentage alone.
  ProgressCallback stop_late = [&](const std::string&) { return ++calls <= 2; };
  EXPECT_FALSE(
      engine.convert_file("windows-1251", "UTF-8", dir / "two", false, "", stop_late).success);
}

// An empty extension means ".orig". When the name is taken, the number goes between the file's
// name and the extension, so "b.txt~" becomes "b.txt.1~". A trailing slash in the table marks a
// taken name that is a folder; any other taken name is made a symbolic link.
TEST_F(ConvertFile, BackupsAndTheirNames) {
  struct Case {
    std::string ext, backup, taken;
    const char* big;
  } cases[] = {{"~", "b.txt~", "", "1048576"},
               {".bak", "b.txt.bak", "", "1048576"},
               {"", "b.txt.orig", "", "1048576"},
               {"~", "b.txt~", "", "0"},
               {"", "b.txt.orig", "", "0"},
               // A taken name (an earlier backup, here a link; a folder) is never
               // replaced: the backup takes the next free number.
               {"~", "b.txt.1~", "b.txt~", "1048576"},
               {"~", "b.txt.1~", "b.txt~", "0"},
               {".orig", "b.txt.1.orig", "b.txt.orig/", "1048576"}};
  for (const auto& c : cases) {
    settings(c.big);
    const std::string before = cp1251("Привет\n");
    write_file(dir / "b.txt", before);
    ::chmod((dir / "b.txt").c_str(), 0604);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ::utimensat(AT_FDCWD, (dir / "b.txt").c_str(), times, 0);
    std::vector<std::string> names = {"b.txt", c.backup, "velmora.log"};
    if (c.taken.ends_with('/')) {
      fs::create_directory(dir / c.taken);
      names.push_back(c.taken.substr(0, c.taken.size() - 1));
    } else if (!c.taken.empty()) {
      write_file(dir / "target", "keep");
      // A link would betray a backup opened by name for writing: the content would land in the
      // target. The target's "keep" is checked after the conversion.
      fs::create_symlink(dir / "target", dir / c.taken);
      names.insert(names.end(), {c.taken, "target"});
    }
    std::sort(names.begin(), names.end());

    ASSERT_TRUE(convert("windows-1251", "UTF-8", "b.txt", true, c.ext).success) << c.backup;
    EXPECT_EQ(read_file(dir / "b.txt"), "Привет\n");
    EXPECT_EQ(read_file(dir / c.backup), before);
    struct stat st;
    ::stat((dir / c.backup).c_str(), &st);
    // The backup carries the mode and the modification time of the file before conversion, not
    // those of a newly made file.
    EXPECT_EQ(st.st_mode & 07777, 0604u) << c.backup;
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << c.backup;
    if (!c.taken.empty() && !c.taken.ends_with('/')) {
      EXPECT_TRUE(fs::is_symlink(dir / c.taken));
      EXPECT_EQ(read_file(dir / "target"), "keep");
    }
    EXPECT_EQ(listing(), names) << c.backup;
    // Clears the names for the next case, which may expect "b.txt~" to be free. The log stays, as
    // the engine goes on appending to it.
    for (const auto& name : names)
      if (name != "velmora.log") fs::remove_all(dir / name);
  }
}

// The suffix is three hex digits, so there are 4096 possible names. With 4095 of them taken, the
// engine has to keep trying until it meets the free one, and must not open an existing file even
// once on the way.
TEST_F(ConvertFile, TheTemporaryCopyNeverTakesAnExistingName) {
  settings("0");
  write_file(dir / "t", cyr("new\n"));
  // Every name but one is taken by an earlier failed call's copy.
  const std::string free_name = "t.tmp.abc";
  char hex[4];
  for (int i = 0; i < 4096; ++i) {
    std::snprintf(hex, sizeof hex, "%03x", i);
    if (std::string("t.tmp.") + hex != free_name)
      write_file(dir / (std::string("t.tmp.") + hex), "old");
  }
  std::string seen;
  ProgressCallback look = [&](const std::string& text) {
    // "100.0%" ends in these characters too, so the last report overwrites the finding. The test
    // therefore also needs the copy to be there still when the final percentage is sent.
    if (text.ends_with("0.0%")) seen = exists(dir / free_name) ? free_name : "";
    return true;
  };
  ASSERT_TRUE(engine.convert_file("windows-1251", "UTF-8", dir / "t", false, "", look).success);
  EXPECT_EQ(seen, free_name);
  EXPECT_FALSE(exists(dir / free_name));
  EXPECT_EQ(read_file(dir / "t.tmp.000"), "old");
  EXPECT_EQ(read_file(dir / "t.tmp.fff"), "old");
}

TEST_F(ConvertFile, TemporaryCopyName) {
  settings("0");
  write_file(dir / "n.txt", cyr("x\n"));
  std::vector<std::string> during;
  ProgressCallback look = [&](const std::string&) {
    // Each message replaces the list, so the one from the last message is left: by then the file
    // is being rewritten and the journal exists. The log is not in it yet, because the record is
    // written when the call ends.
    during = listing();
    return true;
  };
  ASSERT_TRUE(engine.convert_file("windows-1251", "UTF-8", dir / "n.txt", false, "", look).success);
  // The recovery journal names the copy while the file is rewritten.
  ASSERT_EQ(during.size(), 3u);
  EXPECT_TRUE(std::regex_match(during[1], std::regex(R"(n\.txt\.tmp\.[0-9a-f]{3})"))) << during[1];
  EXPECT_EQ(during[2], "velmora.journal");
}

// Each failure: false, a description, a "fail" record, and the file as it was.
TEST_F(ConvertFile, FailuresLeaveTheFileAsItWas) {
  // In windows-1251 this is valid text that would change in UTF-8, so each case fails for the
  // reason it names and not because of the content.
  const std::string before = cp1251("Привет\r\n") + std::string(300, 'x');
  // The BOM pseudo-name is good as a target only. A size such as "1e6" is not read as a number,
  // and a chunk must be a positive number. The chunk cases use a big_file_size of 0 because lines
  // are counted on the large path.
  struct Case {
    std::string name, from, to, big, chunk;
    std::string in_error;
  } cases[] = {
      {"unknown_source", "koi9", "UTF-8", "1048576", "1000", "koi9"},
      {"unknown_target", "windows-1251", "koi9", "0", "1000", "koi9"},
      {"pseudo_name_source", "UTF-8 (BOM)", "UTF-8", "1048576", "1000", "UTF-8 (BOM)"},
      {"big_file_size_text", "windows-1251", "UTF-8", "1e6", "1000", "big_file_size"},
      {"chunk_zero", "windows-1251", "UTF-8", "0", "0", "big_file_lines_chunk"},
      {"chunk_negative", "windows-1251", "UTF-8", "0", "-3", "big_file_lines_chunk"},
      {"chunk_text", "windows-1251", "UTF-8", "0", "many", "big_file_lines_chunk"},
  };
  for (const auto& c : cases) {
    settings(c.big, c.chunk);
    write_file(dir / "f", before);
    Result r = convert(c.from, c.to, "f", true, "~");
    EXPECT_FALSE(r.success) << c.name;
    // Has to stop the test when the error is absent, since the next lines read its text.
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_NE(r.error->find(c.in_error), std::string::npos) << c.name << ": " << *r.error;
    EXPECT_EQ(read_file(dir / "f"), before) << c.name;
    EXPECT_TRUE(log().ends_with("\tfail\t" + *r.error + "\n")) << c.name;
    // A backup was asked for in each case, yet none appears: a failure before the rewriting leaves
    // no backup behind.
    EXPECT_EQ(listing(), (std::vector<std::string>{"f", "velmora.log"})) << c.name;
  }
  settings("1048576");
  EXPECT_FALSE(convert("windows-1251", "UTF-8", "missing").success);
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(convert("windows-1251", "UTF-8", "folder").success);
  settings("0");
  EXPECT_FALSE(convert("windows-1251", "UTF-8", "folder").success);
  EXPECT_EQ(listing(), (std::vector<std::string>{"f", "folder", "velmora.log"}));
}

TEST_F(ConvertFile, AFailingCallbackOrAFullDiskPutsThePriorContentBack) {
  std::string before;
  for (int i = 0; i < 100; ++i) before += cp1251("Привет\r\n");  // 800 bytes, 1400 in UTF-8
  ProgressCallback throws = [](const std::string& text) -> bool {
    if (text.ends_with("%") && !text.ends_with(": 0.0%")) throw Error("окно закрыто");
    return true;
  };
  settings("0", "10");
  write_file(dir / "f", before);
  Result r = engine.convert_file("windows-1251", "UTF-8", dir / "f", true, "~", throws);
  EXPECT_EQ(r.error, "окно закрыто");
  EXPECT_EQ(read_file(dir / "f"), before);
  EXPECT_EQ(listing(), (std::vector<std::string>{"f", "velmora.log"}));

  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with EFBIG, much as a full disk makes a write fail.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const char* big : {"1048576", "0"}) {
    settings(big, "10");
    write_file(dir / "f", before);
    // 1000 bytes leave room for the 800 of the prior content but not for the 1400 of the new text,
    // so the failure comes while writing the result. Only the soft limit is lowered; an ordinary
    // user could not raise the hard one again.
    struct rlimit small = {1000, old_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    r = convert("windows-1251", "UTF-8", "f");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_FALSE(r.success) << big;
    EXPECT_EQ(read_file(dir / "f"), before) << big;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f", "velmora.log"})) << big;
  }
  std::signal(SIGXFSZ, old_handler);
}

// What a conversion would do is known before a byte is written: a file that it
// would harm is left exactly as it was (same inode, same times), with its reason
// in the result and in the log record.
TEST_F(ConvertFile, LooksBeforeWriting) {
  // The explicit length keeps the zero bytes; built from a plain literal, the string would end at
  // the first of them.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x10\xC0\x98\xD0", 24);
  std::string controls = "ab";
  // Twenty control codes from 1 to 8, so without a zero byte, tab or line end: such a file must be
  // judged binary by its share of control characters.
  for (int i = 0; i < 20; ++i) controls += static_cast<char>(i % 8 + 1);
  struct Case {
    std::string name, from, to, bytes;
    Verdict verdict;
    std::string reason;  // the end of the log record
    unsigned long long undefined = 0, unmappable = 0;
  } cases[] = {
      {"already_utf8", "windows-1251", "UTF-8", "Привет, мир\n", Verdict::already_utf8,
       "\tfail\tФайл уже в UTF-8, оставлен как есть\n"},
      {"utf8_with_bom", "koi8-r", "UTF-8", "\xEF\xBB\xBFЖ", Verdict::already_utf8,
       "\tfail\tФайл уже в UTF-8, оставлен как есть\n"},
      {"png", "windows-1251", "UTF-8", png, Verdict::binary,
       "\tfail\tФайл не похож на текст, оставлен как есть\n"},
      {"controls", "windows-1251", "UTF-8", controls, Verdict::binary,
       "\tfail\tФайл не похож на текст, оставлен как есть\n"},
      {"ascii", "windows-1251", "UTF-8", "plain text\r\n", Verdict::unchanged,
       "\tsuccess\tФайл не требует изменений\n"},
      {"same_charset", "koi8-r", "KOI8-R", "\xF0\xD2\xC9\n", Verdict::unchanged,
       "\tsuccess\tФайл не требует изменений\n"},
      {"utf8_no_bom", "UTF-8", "UTF-8", "Ж\n", Verdict::unchanged,
       "\tsuccess\tФайл не требует изменений\n"},
      {"unmappable", "UTF-8", "koi8-r", "€ — « » ґ № 😀 Ж\n", Verdict::lossy,
       "\tfail\tФайл оставлен как есть: при перекодировании были бы заменены символы: 7 (нет в "
       "конечной кодировке: 7)\n",
       0, 7},
      {"undefined", "windows-1251", "UTF-8", "\xCF\xF0\x98\n", Verdict::lossy,
       "\tfail\tФайл оставлен как есть: при перекодировании были бы заменены символы: 1 "
       "(недопустимы в исходной кодировке: 1)\n",
       1, 0},
      {"ill_formed", "UTF-8", "windows-1251", "Ж\xC0\xAF\n", Verdict::lossy,
       "\tfail\tФайл оставлен как есть: при перекодировании были бы заменены символы: 2 "
       "(недопустимы в исходной кодировке: 2)\n",
       2, 0},
      {"table_path", "windows-1251", "koi8-r", "\xCF\x98\xB9\n", Verdict::lossy,
       "\tfail\tФайл оставлен как есть: при перекодировании были бы заменены символы: 2 (нет в "
       "конечной кодировке: 1; недопустимы в исходной кодировке: 1)\n",
       1, 1},
  };
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    for (const auto& c : cases) {
      const std::string path = dir / c.name;
      write_file(path, c.bytes);
      struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      // Taken after the times are set, as setting them changes the ctime itself.
      struct stat before, after;
      ::stat(path.c_str(), &before);
      messages.clear();
      Result r = convert(c.from, c.to, c.name, true);
      EXPECT_EQ(r.verdict, c.verdict) << c.name << " " << big;
      // Of these verdicts only unchanged is a success: there was nothing to do. The others are
      // refusals and are logged as "fail", although no step went wrong.
      EXPECT_EQ(r.success, c.verdict == Verdict::unchanged) << c.name;
      if (c.verdict == Verdict::lossy) {
        EXPECT_EQ(r.losses.undefined, c.undefined) << c.name;
        EXPECT_EQ(r.losses.unmappable, c.unmappable) << c.name;
      }
      EXPECT_TRUE(log().ends_with(c.reason)) << c.name << " " << big << "\n" << log();
      EXPECT_EQ(read_file(path), c.bytes) << c.name;
      ::stat(path.c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mtim.tv_sec, 1100000000) << c.name;
      EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << c.name;
      // The ctime can't be set back by a program, so an equal value to the nanosecond shows that
      // the file was neither rewritten and restored nor had its times reset.
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << c.name;
      // The large path looks at its temporary copy, which goes again at once.
      EXPECT_EQ(messages.size(), big[0] == '0' ? 1u : 0u) << c.name;
      // The call asked for a backup; a file that isn't going to be changed gets none.
      EXPECT_FALSE(exists(path + "~")) << c.name;
      for (const auto& name : listing()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }
  }

  // Allowed, losses are converted and counted in the success record.
  Policy allow;
  allow.allow_loss = true;
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    write_file(dir / "lossy", "€ Ж\n");
    Result r = convert("UTF-8", "koi8-r", "lossy", false, "~", 0, allow);
    EXPECT_TRUE(r.success);
    // The permission changes what is done and not what is found: the verdict stays lossy although
    // the file was converted.
    EXPECT_EQ(r.verdict, Verdict::lossy);
    EXPECT_EQ(read_file(dir / "lossy"), "? \xF6\n");
    EXPECT_TRUE(log().ends_with("\tsuccess\tЗаменено символов: 1 (нет в конечной кодировке: 1)\n"));
  }
}

TEST_F(ConvertFile, ACheckWritesNothing) {
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    write_file(dir / "c.txt", cp1251("Привет\n"));
    Policy check;
    check.check_only = true;
    std::set<FileId> done;
    // A check enters the file in the set just as a conversion does, so the second call below
    // reports it as already handled. The set is new in each round; otherwise the second path would
    // never look at the file.
    check.done = &done;
    Result r = convert("windows-1251", "UTF-8", "c.txt", true, "~", 0, check);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.verdict, Verdict::convert);
    EXPECT_EQ(r.charset, "windows-1251");
    EXPECT_EQ(read_file(dir / "c.txt"), cp1251("Привет\n"));
    // There is no log either: a check is the one kind of call here that leaves no record.
    EXPECT_EQ(listing(), (std::vector<std::string>{"c.txt"}));  // no copy, no backup, no log
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(convert("windows-1251", "UTF-8", "c.txt", true, "~", 0, check).note,
              "Файл уже обработан в этом пакете");
  }
}

// A large file is read in pieces of 1 MiB, and characters of two, three and four
// bytes are cut by them: still UTF-8. The same bytes cut off inside the last
// character, or with one ill-formed byte far into the file, are not.
TEST_F(ConvertFile, Utf8VerdictAcrossPieces) {
  // The repeated unit has 10 bytes, which does not divide 1 MiB, so the ends of the pieces fall at
  // different places in it. The first falls at 1048576 % 10 = 6, inside the emoji, which takes
  // bytes 5 to 8.
  std::string text;
  while (text.size() < (3u << 20) + 100) text += "Ж€😀 ";
  std::string late_error = text;
  // Lies past the second MiB, where it replaces the first byte of a euro sign, so a verdict based
  // on the first pieces alone would be wrong.
  late_error[(2u << 20) + 50] = '\xC0';
  const struct {
    const char* name;
    std::string bytes;
    Verdict verdict;
  } cases[] = {
      {"valid", text, Verdict::already_utf8},
      {"cut_at_end", text + "\xF0\x9F\x98", Verdict::convert},
      {"late_error", late_error, Verdict::convert},
  };
  settings("0");
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    // The files only need a verdict. All byte values are defined in koi8-r, so whatever isn't
    // UTF-8 comes out as convert and not as lossy.
    Policy check;
    check.check_only = true;
    EXPECT_EQ(convert("koi8-r", "UTF-8", c.name, true, "~", 0, check).verdict, c.verdict)
        << c.name;
  }
}

TEST_F(ConvertFile, OneFileIsConvertedOncePerBatch) {
  // koi8-r read as windows-1251 converts again and again: a second pass would garble it.
  const std::string before = "\xF0\xD2\xC9\xD7\xC5\xD4\n";  // «Привет» in koi8-r
  write_file(dir / "f.txt", before);
  fs::create_symlink(dir / "f.txt", dir / "link.txt");
  ASSERT_EQ(::link((dir / "f.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  // Holds identities of files and not paths, so the symbolic link, the plain name and the hard
  // link all count as one file.
  std::set<FileId> done;
  Policy batch;
  batch.done = &done;
  for (const char* name : {"link.txt", "f.txt", "hard.txt"}) {
    Result r = convert("koi8-r", "windows-1251", name, true, "~", 0, batch);
    EXPECT_TRUE(r.success) << name;
  }
  EXPECT_EQ(read_file(dir / "f.txt"), cp1251("Привет\n"));
  // The backup is named after the path given in the call, here the link, and holds the text from
  // before the first pass. The skipped calls add none.
  EXPECT_EQ(read_file(dir / "link.txt~"), before);
  EXPECT_FALSE(exists(dir / "f.txt~"));
  const std::string records = log();
  // One record for each call, so the two that did nothing are in the log as well.
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3);
  EXPECT_NE(records.find("/hard.txt\tsuccess\tФайл уже обработан в этом пакете\n"),
            std::string::npos);
  // A new batch converts it again: it is the user's choice.
  std::set<FileId> next;
  batch.done = &next;
  EXPECT_EQ(convert("koi8-r", "windows-1251", "f.txt", false, "~", 0, batch).verdict,
            Verdict::convert);
}

// Removing the mark drops three bytes and decodes nothing, so windows-1251 text and ill-formed
// bytes behind it come out as they were. A conversion from UTF-8 to UTF-8 would turn the same
// bytes into U+FFFD. Content that looks binary keeps even the mark.
TEST_F(ConvertFile, RemovingABomTouchesNothingElse) {
  const std::string binary("\xEF\xBB\xBF\x89PNG\0\0\x01\x02", 11);
  struct Case {
    std::string before, after;
    Verdict verdict;
  } cases[] = {
      {"\xEF\xBB\xBF" + cp1251("Привет\n"), cp1251("Привет\n"), Verdict::convert},
      {"\xEF\xBB\xBF"
       "a\xC0\xAF\n",
       "a\xC0\xAF\n", Verdict::convert},
      {binary, binary, Verdict::binary},
      {"Ж\n", "Ж\n", Verdict::unchanged},
  };
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    for (const auto& c : cases) {
      write_file(dir / "b.txt", c.before);
      Result r = engine.remove_bom(dir / "b.txt", recorder());
      EXPECT_EQ(r.verdict, c.verdict) << big;
      EXPECT_EQ(read_file(dir / "b.txt"), c.after) << big;
    }
  }
}

TEST_F(ConvertFile, TheLogRecord) {
  settings("1048576");
  write_file(dir / "a.txt", cyr("x"));
  ASSERT_TRUE(convert("windows-1251", "UTF-8 (BOM)", "a.txt").success);
  std::string record = log();
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t.*\n)")));
  // The time stamp has 19 characters, "YYYY-MM-DD HH:MM:SS"; what follows it is compared
  // literally. The names of the charsets appear as the caller gave them.
  EXPECT_EQ(record.substr(19), "\twindows-1251 → UTF-8 (BOM)\t" + (dir / "a.txt") + "\tsuccess\n");

  // A name that is not UTF-8: one "?" per byte; the record still ends the call.
  write_file(dir / "b\xFF\xFE.txt", cyr("y"));
  ASSERT_TRUE(convert("windows-1251", "UTF-8", "b\xFF\xFE.txt").success);
  EXPECT_TRUE(log().ends_with("/b??.txt\tsuccess\n"));

  // A log that cannot be written loses the record, not the result.
  write_file(dir / "a.txt", cyr("x"));
  Velmora nowhere(config, dir / "no/such/folder/velmora.log");
  EXPECT_TRUE(
      nowhere.convert_file("windows-1251", "UTF-8", dir / "a.txt", false, "", recorder()).success);

  // An installed copy's state folder is made by the first conversion that needs it.
  write_file(dir / "a.txt", cyr("x"));
  Velmora installed(config, dir / "state/velmora/velmora.log");
  // Names the folder that the engine may create. Without it a missing folder only costs the
  // record, as with the engine above.
  installed.state_folder = dir / "state/velmora";
  EXPECT_TRUE(installed.convert_file("windows-1251", "UTF-8", dir / "a.txt", false, "", recorder())
                  .success);
  EXPECT_TRUE(read_file(dir / "state/velmora/velmora.log").ends_with("/a.txt\tsuccess\n"));
}

TEST_F(ConvertFile, ANestedCallIsLoggedFirst) {
  settings("0");
  write_file(dir / "outer", cyr("a\n"));
  write_file(dir / "inner",
             "\xEF\xBB\xBF"
             "b\n");
  bool nested = false;
  ProgressCallback cb = [&](const std::string&) {
    if (!nested) {
      // Set before the inner call, so the nested conversion runs once although the outer one sends
      // several messages.
      nested = true;
      EXPECT_TRUE(engine.remove_bom(dir / "inner", recorder()).success);
    }
    return true;
  };
  ASSERT_TRUE(engine.convert_file("windows-1251", "UTF-8", dir / "outer", false, "", cb).success);
  std::string records = log();
  // The record is written when a call ends, so the inner call, which starts later but finishes
  // first, stands first in the log.
  EXPECT_LT(records.find("inner\tsuccess"), records.find("outer\tsuccess"));
}

TEST_F(ConvertFile, ANestedCallOnAFileInProgressIsRefused) {
  settings("0");
  write_file(dir / "f", cp1251("Привет\n"));
  ::symlink((dir / "f").c_str(), (dir / "link").c_str());  // another name, the same file
  std::vector<Result> inner;
  ProgressCallback cb = [&](const std::string&) {
    // Runs at the first message, the one about the temporary copy, so the outer call must have
    // claimed the file before it sends anything. The claim goes by the file and not by its name,
    // or the link would get through.
    if (inner.empty()) {
      inner.push_back(engine.remove_bom(dir / "f", recorder()));
      inner.push_back(
          engine.convert_file("windows-1251", "UTF-8", dir / "link", true, "~", recorder()));
    }
    return true;
  };
  ASSERT_TRUE(engine.convert_file("windows-1251", "UTF-8", dir / "f", false, "", cb).success);
  for (const Result& r : inner) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""), "Файл уже обрабатывается");
  }
  EXPECT_EQ(read_file(dir / "f"), "Привет\n");  // converted once, by the outer call
  EXPECT_FALSE(exists(dir / "link~"));
  // A refused call still gets its record, under the name it was called with.
  EXPECT_NE(log().find("link\tfail\tФайл уже обрабатывается"), std::string::npos);
  // Released afterwards, whatever the outcome.
  EXPECT_TRUE(engine.remove_bom(dir / "f", recorder()).success);
}

TEST_F(ConvertFile, NonRegularFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO without a writer would hold open() for ever; /dev/zero never ends.
  for (const char* big : {"1048576", "-1"}) {
    settings(big);
    for (const std::string& path : {dir / "fifo", std::string("/dev/zero")}) {
      Result r = engine.convert_file("windows-1251", "UTF-8", path, true, "~", recorder());
      EXPECT_FALSE(r.success) << path;
      EXPECT_EQ(r.error.value_or(""), path + ": не является обычным файлом");
    }
  }
  // The refusal comes before the copy on the large path, which would have sent the first message.
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(listing(), (std::vector<std::string>{"fifo", "velmora.log"}));
}

TEST_F(ConvertFile, ABackupThatCannotBePutInPlaceFailsWhileTheFileIsUntouched) {
  const std::string before = cp1251("Привет\n");
  // 255 bytes is the usual limit for a file name, so the name with "~" added cannot be created.
  // The file must not be changed before the backup is known to be in place.
  const std::string longest(255, 'n');  // its backup's name would pass the limit
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    write_file(dir / longest, before);
    Result r = convert("windows-1251", "UTF-8", longest, true, "~");
    EXPECT_FALSE(r.success) << big;
    EXPECT_NE(r.error.value_or("").find(longest + "~"), std::string::npos) << big;
    EXPECT_EQ(read_file(dir / longest), before) << big;
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{longest, "velmora.log"}));
}

TEST_F(ConvertFile, ALongNameGetsAShortenedTemporaryCopy) {
  std::string name;
  while (name.size() < 250) name += "ж";  // 250 bytes, the longest most file systems allow is 255
  std::string during;
  // Called on the large path only, as the small one sends no messages; the name checked at the end
  // therefore comes from the second round.
  ProgressCallback look = [&](const std::string&) {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp.") != std::string::npos)
        during = e.path().filename();
    return true;
  };
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    write_file(dir / name, cp1251("Привет\n"));
    Result r = engine.convert_file("windows-1251", "UTF-8", dir / name, false, "", look);
    ASSERT_TRUE(r.success) << big << " " << r.error.value_or("");
    EXPECT_EQ(read_file(dir / name), "Привет\n");
  }
  // The base is cut on a character boundary; the form stays.
  EXPECT_EQ(during.size(), 254u) << during;
  EXPECT_TRUE(std::regex_match(during, std::regex("(ж){123}\\.tmp\\.[0-9a-f]{3}"))) << during;
  EXPECT_EQ(listing(), (std::vector<std::string>{"velmora.log", name}));
}

TEST_F(ConvertFile, AFullDiskOnTheSmallPathLeavesTheFileAndItsTimeAsTheyWere) {
  std::string before;
  for (int i = 0; i < 100; ++i) before += cp1251("Привет ");  // 700 bytes, 1300 in UTF-8
  // Only what happened: the prior content is back (or was never touched), not elsewhere.
  struct Case {
    std::string name;
    rlim_t limit;
    std::string error;  // after the folder
  } cases[] = {
      {"the new text does not fit", 1100, "f: " + velmora::system_error_text(EFBIG)},
      // A write cut short says no more than that the room ran out.
      {"less room than the prior content needs in the journal", 500, "velmora\\.journal: .+"}};
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  settings("1048576");
  for (const auto& c : cases) {
    write_file(dir / "f", before);
    struct timespec times[2] = {{1000000000, 0}, {1300000000, 0}};
    ::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0);
    struct rlimit small = {c.limit, old_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    Result r = convert("windows-1251", "UTF-8", "f");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_TRUE(std::regex_match(r.error.value_or(""), std::regex(".*/" + c.error)))
        << c.name << ": " << r.error.value_or("");
    EXPECT_EQ(read_file(dir / "f"), before) << c.name;
    struct stat st;
    ::stat((dir / "f").c_str(), &st);
    // Putting the content back is itself a write, so the former time has to be set again
    // afterwards.
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000) << c.name;
    EXPECT_EQ(listing(), (std::vector<std::string>{"f", "velmora.log"})) << c.name;
  }
  std::signal(SIGXFSZ, old_handler);
}

TEST_F(ConvertFile, TheBackupTakesTheFilesOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  for (const char* big : {"1048576", "0"}) {
    settings(big);
    write_file(dir / "o.txt", cyr("x\n"));
    // Ids that differ from those of the test process show that the owner was copied on purpose; a
    // newly made backup would belong to root.
    ASSERT_EQ(::chown((dir / "o.txt").c_str(), 4321, 8765), 0);
    ASSERT_TRUE(convert("windows-1251", "UTF-8", "o.txt", true, "~").success) << big;
    struct stat st;
    ::stat((dir / "o.txt~").c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u) << big;
    EXPECT_EQ(st.st_gid, 8765u) << big;
    ::stat((dir / "o.txt").c_str(), &st);
    EXPECT_EQ(st.st_uid, 4321u) << big;
  }
}

// What a crash leaves, mended at the next start.
class Recover : public ConvertFile {
 protected:
  const std::string before = cp1251("Привет\nтри\nвет\n");
  std::string journal() { return read_file(engine.journal_file); }
  // Gives the first name with ".tmp." in it, or an empty string when there is none. The tests that
  // loop remove an old copy before the next crash, so the answer stays unambiguous.
  std::string copy_name() {
    for (const std::string& name : listing())
      if (name.find(".tmp.") != std::string::npos) return name;
    return "";
  }
  // The file half rewritten by a killed conversion, with its former time.
  void crash(bool save_origin = false) {
    // Chunks of one line give the process a message, and so a point to be killed at, while the
    // file is half written.
    settings("0", "1");
    write_file(dir / "f.txt", before);
    struct timespec times[2] = {{1000000000, 0}, {1400000000, 0}};
    ::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0);
    ASSERT_TRUE(velmora::testing::kill_midway(engine, dir / "f.txt", save_origin));
    // Makes sure that the crash did harm; if the file were still whole, a recovery that does
    // nothing would pass. These assertions leave this helper only, and the calling test goes on.
    ASSERT_NE(read_file(dir / "f.txt"), before);
    ASSERT_NE(copy_name(), "");
  }
};

TEST_F(Recover, ACompleteCopyPutsTheFileBack) {
  for (bool save_origin : {false, true}) {
    crash(save_origin);
    struct stat st_before;
    ::stat((dir / "f.txt").c_str(), &st_before);
    Recovery r = engine.recover();
    EXPECT_EQ(r.restored, 1);
    EXPECT_EQ(r.not_restored, 0);
    EXPECT_EQ(read_file(dir / "f.txt"), before);
    struct stat st;
    ::stat((dir / "f.txt").c_str(), &st);
    // The crashed file is mended in place: same inode, and the modification time from before the
    // conversion, not that of the repair.
    EXPECT_EQ(st.st_ino, st_before.st_ino);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_TRUE(log().ends_with("\twindows-1251 → UTF-8\t" + (dir / "f.txt") +
                                "\tfail\tФайл восстановлен после прерванной обработки\n"));
    // Neither the copy nor the journal stays; a second start finds nothing to do.
    EXPECT_EQ(listing(), (std::vector<std::string>{"f.txt", "velmora.log"})) << save_origin;
    // The journal is gone after the first recovery, so a repeated start does not restore again
    // over whatever the user has written since.
    EXPECT_EQ(engine.recover().restored, 0);
  }
}

TEST_F(Recover, WhatCannotBeProvenIsLeftAsItIsAndReported) {
  // Each harm gets the file's path and the copy's.
  struct Case {
    std::string name;
    std::function<void(const std::string&, const std::string&)> harm;
    std::string in_description;
  } cases[] = {
      {"missing copy", [](const std::string&, const std::string& copy) { fs::remove(copy); },
       "не найдена"},
      {"truncated copy",
       [](const std::string&, const std::string& copy) { fs::resize_file(copy, 3); },
       "неполна или изменена"},
      {"file removed meanwhile",
       [](const std::string& file, const std::string&) { fs::remove(file); },
       "прежнее содержимое находится в"},
      {"another file under the name",
       [](const std::string& file, const std::string&) {
         write_file(file + ".other", "other");
         // The rename puts a different inode under the old name. Restoring by name alone would
         // overwrite a file that the conversion never touched.
         fs::rename(file + ".other", file);
       },
       "заменён другим файлом"},
  };
  for (const auto& c : cases) {
    crash();
    c.harm(dir / "f.txt", dir / copy_name());
    // The user's files, whatever the log and the journal do.
    auto users_files = [&] {
      std::vector<std::string> names = listing();
      std::erase(names, "velmora.journal");
      std::erase(names, "velmora.log");
      return names;
    };
    // Taken after the harm and before recovery, so that it records what recover() found.
    const std::vector<std::string> left = users_files();
    const std::string file = exists(dir / "f.txt") ? read_file(dir / "f.txt") : "";
    Recovery r = engine.recover();
    EXPECT_EQ(r.restored, 0) << c.name;
    EXPECT_EQ(r.not_restored, 1) << c.name;
    // Nothing touched: the file, and whatever copy there is, stay as they were.
    EXPECT_EQ(users_files(), left) << c.name;
    if (exists(dir / "f.txt")) {
      EXPECT_EQ(read_file(dir / "f.txt"), file) << c.name;
    }
    EXPECT_NE(log().find("\tfail\tОбработка была прервана; файл не восстановлен: "),
              std::string::npos);
    EXPECT_NE(log().rfind(c.in_description), std::string::npos) << c.name << ": " << log();
    // The journal goes even when nothing could be restored. The failure is reported once, and the
    // prior content, where a copy exists, stays for the user to find.
    EXPECT_FALSE(exists(engine.journal_file)) << c.name;
    // The next crash needs a folder without old copies, or copy_name() could return the wrong one.
    for (const std::string& name : listing())
      if (name != "velmora.log") fs::remove(dir / name);
  }
}

TEST_F(Recover, ALineCutShortProvesNothingAndADamagedOneIsReported) {
  crash();
  // A record whose write a second crash cut short: the rest is recovered.
  std::string text = journal();
  // Adds the first 20 bytes of the journal again without a line end, as a write broken off would
  // leave them. The complete records before it still count, and the broken one only brings a
  // warning on stderr.
  write_file(engine.journal_file, text + text.substr(0, 20));
  velmora::testing::CapturedStderr err;
  Recovery r = engine.recover();
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(r.not_restored, 0);
  EXPECT_EQ(read_file(dir / "f.txt"), before);
  EXPECT_NE(err.text().find("оборвана"), std::string::npos);

  // A damaged line cannot be trusted, nor can a record whose R it may have been:
  // nothing is touched (a lost R must not pass for a file never written).
  for (std::string line : {"B\t", "R\t"}) {
    crash();
    text = journal();
    const std::string copy = copy_name();
    const std::string half = read_file(dir / "f.txt");
    // Finds the record by its letter, then the first path after it, and changes one character. The
    // line keeps its length and shape, so the damage can't be noticed from the form alone.
    text[text.find("f.txt", text.find(line))] = 'g';
    write_file(engine.journal_file, text);
    r = engine.recover();
    EXPECT_EQ(r.restored, 0) << line;
    EXPECT_EQ(r.not_restored, line == "B\t" ? 1 : 2) << line;
    EXPECT_EQ(read_file(dir / "f.txt"), half) << line;
    // The copy must survive, since it may be the last place that holds the whole prior content.
    EXPECT_EQ(copy_name(), copy) << line;
    EXPECT_FALSE(exists(engine.journal_file)) << line;
    fs::remove(dir / copy);
  }
}

TEST_F(Recover, AJournalThatAnotherRunningProcessHoldsIsLeftAlone) {
  settings("0", "1");
  write_file(dir / "f.txt", before);
  // Another instance, its file half converted, waits in a progress message.
  int started[2], go_on[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit on each way out. A normal return would run the rest of the test
  // twice and let the child's fixture delete the folder that the parent still uses.
  if (pid == 0) {
    bool waited = false;
    ProgressCallback wait = [&](const std::string& text) {
      char c = 0;
      // Waits at the first real percentage, when a line is already written and the journal is
      // held. The flag limits this to one message, as the parent sends a single byte.
      if (!waited && text.ends_with("%") && !text.ends_with(": 0.0%")) {
        waited = true;
        if (::write(started[1], &c, 1) != 1 || ::read(go_on[0], &c, 1) != 1) ::_exit(2);
      }
      return true;
    };
    ::_exit(engine.convert_file("windows-1251", "UTF-8", dir / "f.txt", false, "", wait).success
                ? 0
                : 1);
  }
  ::close(started[1]);  // so that a child that never waits ends the read below
  ::close(go_on[0]);
  char c;
  // Blocks until the child is in the middle of its conversion, so recover() below is sure to meet
  // a journal in use.
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  const std::string half = read_file(dir / "f.txt");
  Recovery r = engine.recover();
  // A journal held by a living process describes work in progress and no crash. Restoring now
  // would overwrite the file while the other process is writing it.
  EXPECT_TRUE(r.journal_busy);
  EXPECT_EQ(r.restored + r.not_restored, 0);
  EXPECT_EQ(read_file(dir / "f.txt"), half);
  // Lets the child go on. It must finish with the whole text converted, which shows that the
  // attempt at recovery disturbed neither its file nor its copy.
  ASSERT_EQ(::write(go_on[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir / "f.txt"), "Привет\nтри\nвет\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"f.txt", "velmora.log"}));
  ::close(started[0]);
  ::close(go_on[1]);
}

TEST_F(Recover, AJournalThatCannotBeWrittenLeavesTheConversionAsItWas) {
  settings("1048576");
  write_file(dir / "f.txt", before);
  // The journal's folder does not exist, so the journal can't even be opened. That costs the
  // protection against a crash and brings a warning, but the conversion goes on, unlike a journal
  // that runs out of room while it is written, which fails the call.
  Velmora no_journal(config, dir / "velmora.log", dir / "no/such/folder/velmora.journal");
  velmora::testing::CapturedStderr err;
  ASSERT_TRUE(no_journal.convert_file("windows-1251", "UTF-8", dir / "f.txt", false, "", recorder())
                  .success);
  EXPECT_EQ(read_file(dir / "f.txt"), "Привет\nтри\nвет\n");
  EXPECT_NE(err.text().find("without the recovery journal"), std::string::npos);
}

}  // namespace
}  // namespace velmora
