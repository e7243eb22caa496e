/*
 * Checks how Config places its files and how it reads, expands, refuses and writes settings, using
 * real files in temporary folders. Most tests take a BuildDir, whose marker file makes Config keep
 * its files beside the program, then write a settings file, load it and compare values; several
 * save and read the result back through a second Config. One table of cases covers the parsing
 * rules. Process-wide state is either changed in a child process or put back before the test ends.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <functional>

#include "support/temp_dir.h"

namespace velmora::config {
namespace {

using velmora::testing::BuildDir;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// The settings file is read in the locale's charset; the tests run under UTF-8.
const bool utf8_locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// The complete text of a freshly saved file, compared byte for byte, so the order of sections and
// keys and the closing blank line matter. The folder is inserted as it is, which fits only a
// folder without a percent sign.
std::string default_file(const std::string& folder) {
  return "[velmora]\n"
         "text_encodings = UTF-8, windows-1251, koi8-r, cp866, ISO 8859-5\n"
         "file_encodings = UTF-8, UTF-8 (BOM), windows-1251, koi8-r, cp866, ISO 8859-5\n"
         "big_file_size = 1048576\n"
         "big_file_lines_chunk = 1000\n"
         "\n"
         "[text_converter]\n"
         "enc_from = windows-1251\n"
         "enc_to = UTF-8\n"
         "\n"
         "[files_converter]\n"
         "path = " +
         folder +
         "\n"
         "mask = *.txt\n"
         "enc_from = windows-1251\n"
         "enc_to = UTF-8\n"
         "save_origin = True\n"
         "origin_ext = ~\n"
         "search_in_subdirectories = True\n"
         "skip_lossy = True\n"
         "\n"
         "[bom_remover]\n"
         "path = " +
         folder +
         "\n"
         "mask = *.*\n"
         "\n";
}

TEST(ConfigPaths, NamesComeFromTheExecutable) {
  TempDir dir;
  const std::string opt = dir / "opt";
  ::mkdir(opt.c_str(), 0755);
  ::mkdir((opt + "/tools").c_str(), 0755);
  // Both folders that hold a program in the table need the marker, since without it Config would
  // turn to the user's folders.
  write_file(opt + "/velmora-build-folder", "");
  write_file(opt + "/tools/velmora-build-folder", "");
  // Each path is relative to opt. Only the last extension is dropped, so "my.velmora.exe" becomes
  // "my.velmora". A leading dot starts no extension, and neither does a final one: "velmora."
  // keeps its dot and gets "velmora..ini".
  struct Case {
    std::string exe, name, path, file, log;
  } cases[] = {
      {"/tools/velmora", "velmora", "/tools", "/tools/velmora.ini", "/tools/velmora.log"},
      {"/tools/velmora.bin", "velmora", "/tools", "/tools/velmora.ini", "/tools/velmora.log"},
      {"/tools/my.velmora.exe", "my.velmora", "/tools", "/tools/my.velmora.ini",
       "/tools/my.velmora.log"},
      {"/.velmora", ".velmora", "", "/.velmora.ini", "/.velmora.log"},
      {"/velmora.", "velmora.", "", "/velmora..ini", "/velmora..log"},
  };
  for (const auto& c : cases) {
    // No program file is created at this path: the names come from the path's text, and only the
    // marker is looked up on disk.
    Config config(opt + c.exe);
    EXPECT_TRUE(config.beside_executable()) << c.exe;
    EXPECT_EQ(config.application_name(), c.name) << c.exe;
    EXPECT_EQ(config.application_path(), opt + c.path) << c.exe;
    EXPECT_EQ(config.config_file(), opt + c.file) << c.exe;
    EXPECT_EQ(config.log_file(), opt + c.log) << c.exe;
  }
}

// Runs `check` in a child process, as the user running the tests or, with
// `plain_user`, as one who may not write the program's folder (a root run drops
// to "nobody"); answers its exit status.
int in_child(bool plain_user, const std::function<int()>& check) {
  // A child is needed because a dropped user cannot be taken back, and because the environment
  // that the check changes must not reach the other tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Status 99 sets
    // a failed drop apart from a failed check. The child leaves through _exit, so the exit
    // handlers inherited from the test runner do not run a second time.
    if (plain_user && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(99);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 98 stands for it, so a crash cannot pass as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// The folder of an installed copy may be writable (root may write /usr/bin) and
// may hold a settings file that an earlier version left there: for root as for
// anyone else, the settings and the log go to the XDG folders of the user who
// runs it. Only a build folder keeps them beside the program.
TEST(ConfigLocation, AnInstalledCopyUsesTheUsersFoldersForRootAsForAUser) {
  // A TempDir, not a BuildDir, so that no marker is present unless the test writes one. The chmod
  // lets the plain user pass through to the folders below.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bin = dir / "bin", build = dir / "build";
  // The chmod after mkdir is needed because the umask takes bits away from the mode given to
  // mkdir.
  for (const std::string& folder : {bin, build}) {
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);  // writable by everyone, as /usr/bin is by root
  }
  // A decoy: if Config read this file, the mask checked below would be "*.left-behind" instead of
  // "*.txt".
  write_file(bin + "/velmora.ini", "[files_converter]\nmask = *.left-behind\n");
  // The marker is what tells build from bin; their permissions are the same.
  write_file(build + "/velmora-build-folder", "");
  // A failed EXPECT in the child would not reach the parent's results, so the checks print to
  // standard error and feed a flag that becomes the exit status. Returning ok lets the later
  // checks run after a failure.
  auto expect = [](bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
    return ok;
  };
  for (bool plain_user : {false, true}) {
    // Each user gets a separate home. With a shared one, the second run would load the "*.md" that
    // the first had saved and fail its check for "*.txt".
    const std::string home = dir / (plain_user ? "user" : "runner");
    ::mkdir(home.c_str(), 0777);
    ::chmod(home.c_str(), 0777);
    const std::string who = plain_user ? "as a plain user: " : "as the runner: ";
    // One XDG variable is set and the other removed, so the settings path tests the explicit
    // folder and the log path tests the fallback under HOME.
    int status = in_child(plain_user, [&] {
      bool ok = true;
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
      ::unsetenv("XDG_STATE_HOME");
      {
        // This Config ends with the block, so the next one can get "*.md" only from the saved
        // file.
        Config config(bin + "/velmora");
        config.load();
        ok &= expect(!config.beside_executable(), who + "the XDG folders are used");
        ok &= expect(config.config_file() == home + "/cfg/velmora/velmora.ini", who + "settings");
        ok &= expect(config.log_file() == home + "/.local/state/velmora/velmora.log", who + "log");
        // Beside the program the default path is the program's folder; for an installed copy it is
        // the user's home.
        ok &= expect(config["files_converter"].get("path") == home, who + "home is searched");
        ok &= expect(config["files_converter"].get("mask") == "*.txt",
                     who + "the file beside the program is not read");
        config["files_converter"].set("mask", "*.md");
        config.save();  // the folders are made on the first write
      }
      Config again(bin + "/velmora");
      again.load();
      ok &= expect(again["files_converter"].get("mask") == "*.md", who + "read back");
      // The location is settled on construction, so no load is needed here.
      Config built(build + "/velmora");
      ok &= expect(built.beside_executable() && built.config_file() == build + "/velmora.ini" &&
                       built.log_file() == build + "/velmora.log",
                   who + "a build folder keeps them beside the program");
      // XDG variables that are not absolute paths are ignored, as the rules say.
      ::setenv("XDG_CONFIG_HOME", "relative", 1);
      ok &= expect(Config(bin + "/velmora").config_file() == home + "/.config/velmora/velmora.ini",
                   who + "a relative XDG_CONFIG_HOME is ignored");
      // Without HOME the password database names the home folder.
      ::unsetenv("HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      // Only the choice of location is checked, because the home folder in the password database
      // differs from machine to machine.
      ok &= expect(!Config(bin + "/velmora").beside_executable(), who + "no HOME");
      return ok ? 0 : 1;
    });
    // 1 means a failed check, named on standard error; 98 and 99 come from in_child itself.
    EXPECT_EQ(status, 0) << who;
  }
  // Nothing was written beside the installed program, by anyone.
  EXPECT_EQ(read_file(bin + "/velmora.ini"), "[files_converter]\nmask = *.left-behind\n");
  // The one entry is the settings file written above; a log or a leftover temporary file would
  // raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin), {}), 1);
}

TEST(ConfigSave, WritesTheDefaultsInTheirExactForm) {
  BuildDir dir;
  // Nothing is loaded first, so the saved text comes from the built-in defaults alone.
  Config config(dir / "velmora");
  config.save();
  EXPECT_EQ(read_file(dir / "velmora.ini"), default_file(dir.path()));
}

TEST(ConfigSave, APercentInTheProgramFolderReadsBackAsTheFolder) {
  BuildDir dir;
  // A percent sign is special in a settings value, so the folder's name has to be escaped when
  // written and must come back as a single "%".
  ASSERT_EQ(::mkdir((dir / "50%").c_str(), 0700), 0);
  // The marker of BuildDir lies one folder higher and does not count for a program in this one.
  write_file(dir / "50%/velmora-build-folder", "");
  Config config(dir / "50%/velmora");
  EXPECT_EQ(config["files_converter"].get("path"), dir / "50%");
  config.save();
  Config again(dir / "50%/velmora");
  again.load();
  EXPECT_EQ(again["bom_remover"].get("path"), dir / "50%");
  // Comparing the whole text also catches a change in a value that no line above names.
  EXPECT_EQ(again.to_string(), config.to_string());
}

TEST(ConfigSave, ExtraKeysAndSectionsSurviveAndMultiLineValuesRoundTrip) {
  BuildDir dir;
  // The file puts the extra section first, spells a key with a capital and has a blank line both
  // inside and after a value, so each expectation below has something to fail on.
  write_file(dir / "velmora.ini",
             "# a comment that is not kept\n"
             "[extra]\n"
             "one = 1\n"
             "[files_converter]\n"
             "Mask = *.log\n"
             "note = first\n"
             "  second\n"
             "\n"
             "  third\n"
             "\n");
  Config config(dir / "velmora");
  config.load();
  // Key names ignore case, so "Mask" replaces the built-in "mask" instead of adding a second key.
  EXPECT_EQ(config["files_converter"].get("mask"), "*.log");
  // Indentation goes and the inner blank line stays, but the blank line that ends the value is
  // dropped.
  EXPECT_EQ(config["files_converter"].get("note"), "first\nsecond\n\nthird");
  // Built-in sections keep their fixed order and come first, although the file names "extra"
  // before them.
  EXPECT_EQ(config.section_names(),
            (std::vector<std::string>{"velmora", "text_converter", "files_converter", "bom_remover",
                                      "extra"}));
  config.save();
  std::string written = read_file(dir / "velmora.ini");
  // The changed mask keeps its place between path and enc_from: built-in keys are written in the
  // default order, not in the file's.
  EXPECT_NE(written.find("[files_converter]\npath = " + dir.path() +
                         "\nmask = *.log\nenc_from = windows-1251\n"),
            std::string::npos);
  // An extra key follows the built-in ones of its section. Continuation lines are written with a
  // leading tab, the blank one as a tab alone.
  EXPECT_NE(written.find("skip_lossy = True\nnote = first\n\tsecond\n\t\n\tthird\n\n"
                         "[bom_remover]"),
            std::string::npos);
  EXPECT_TRUE(written.ends_with("[extra]\none = 1\n\n"));
  EXPECT_EQ(written.find("comment"), std::string::npos);

  Config again(dir / "velmora");
  again.load();
  // The second Config reads what the first wrote, so tabs in place of the original spaces must not
  // change the value.
  EXPECT_EQ(again.to_string(), config.to_string());
}

TEST(ConfigSave, AFailedSaveLeavesTheOldFileAndReachesTheCaller) {
  BuildDir dir;
  write_file(dir / "velmora.ini", "[bom_remover]\nmask = *.md\n");
  Config config(dir / "velmora");
  config.load();
  // The new value makes a wrongly replaced file visible in the comparison below.
  config["bom_remover"].set("mask", "*.x");
  // A full disk, as far as this process is concerned.
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Writing past the size limit raises SIGXFSZ, which by default ends the process. Once it is
  // ignored, the write fails with an error code that save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // 100 bytes are far fewer than a full settings file needs. Only the soft limit is lowered, so
  // the old one can be put back without privileges.
  struct rlimit small = {100, old_limit.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(config.save(), Error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The limit and the handler belong to the whole process; later tests would inherit them.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file(dir / "velmora.ini"), "[bom_remover]\nmask = *.md\n");
  // The two entries are the settings file and the marker, so a failed save may not leave a partial
  // file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
            2);  // and the marker
}

// An empty error_parts selects the check of a value; otherwise section, key and value are unused.
// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct LoadCase {
  const char* name;
  std::string ini;
  // Either an expected value of (section, key) ...
  std::string section, key, value;
  // ... or the pieces that the error must name.
  std::vector<std::string> error_parts = {};
};

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, ReadsOrRejects) {
  const LoadCase& c = GetParam();
  BuildDir dir;
  write_file(dir / "velmora.ini", c.ini);
  Config config(dir / "velmora");
  if (c.error_parts.empty()) {
    ASSERT_NO_THROW(config.load());
    EXPECT_EQ(config[c.section].get(c.key), c.value);
    return;
  }
  try {
    config.load();
    // Some errors appear only when a value is expanded, so to_string follows load inside the same
    // try block. The case passes whichever of the two throws.
    config.to_string();
    FAIL() << "no error";
  } catch (const Error& e) {
    // Each piece must occur somewhere in the message; the wording around it is free to change.
    for (const auto& part : c.error_parts)
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << " / " << part;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoad,
    ::testing::Values(
        LoadCase{"only_one_value", "[bom_remover]\npath = /srv\n", "bom_remover", "path", "/srv"},
        LoadCase{"other_values_stay", "[bom_remover]\npath = /srv\n", "bom_remover", "mask", "*.*"},
        LoadCase{"colon_and_case", "[files_converter]\nMASK : *.log\n", "files_converter", "mask",
                 "*.log"},
        LoadCase{"trimmed", "[velmora]\n  big_file_size   =   42  \r\n", "velmora", "big_file_size",
                 "42"},
        LoadCase{"first_delimiter", "[files_converter]\nmask = a:b=c\n", "files_converter", "mask",
                 "a:b=c"},
        LoadCase{"no_end_comment", "[files_converter]\nmask = *.txt ; all\n", "files_converter",
                 "mask", "*.txt ; all"},
        LoadCase{"comment_inside_value", "[x]\nk = a\n# skip\n  b\n", "x", "k", "a\nb"},
        LoadCase{"indented_header_continues", "[x]\nk = a\n  [y]\n  j = 1\n", "x", "k",
                 "a\n[y]\nj = 1"},
        LoadCase{"lone_cr_lines", "[x]\rk = a\r  b\r", "x", "k", "a\nb"},
        LoadCase{"blank_lines_at_end_dropped", "[x]\nk = a\n\n\n", "x", "k", "a"},
        LoadCase{"empty_value", "[x]\nk =\n", "x", "k", ""},
        LoadCase{"default_fallback", "[DEFAULT]\nzz = 1\n[x]\n", "x", "zz", "1"},
        LoadCase{"header_text_after_bracket", "[x] trailing\nk = 1\n", "x", "k", "1"},
        LoadCase{"other_case_section_is_extra", "[Bom_Remover]\nmask = *.md\n", "bom_remover",
                 "mask", "*.*"},
        LoadCase{"percent_escape", "[files_converter]\nmask = 50%%.txt\n", "files_converter",
                 "mask", "50%.txt"},
        LoadCase{"reference", "[files_converter]\norigin_ext = %(MASK)s.bak\n", "files_converter",
                 "origin_ext", "*.txt.bak"},
        LoadCase{"reference_to_default", "[DEFAULT]\nroot = /r\n[x]\nk = %(root)s/a\n", "x", "k",
                 "/r/a"},
        LoadCase{"nested_reference_depth_10",
                 "[x]\nk1 = %(k2)s\nk2 = %(k3)s\nk3 = %(k4)s\nk4 = %(k5)s\nk5 = %(k6)s\n"
                 "k6 = %(k7)s\nk7 = %(k8)s\nk8 = %(k9)s\nk9 = %(k10)s\nk10 = %%end\n",
                 "x", "k1", "%end"},
        // Errors that stop reading or are collected, and expansion errors.
        LoadCase{"missing_header", "k = 1\n", "", "", "", {"velmora.ini", "строка 1"}},
        LoadCase{
            "duplicate_section", "[x]\n[y]\n[x]\n", "", "", "", {"velmora.ini", "строка 3", "«x»"}},
        LoadCase{"duplicate_builtin_section",
                 "[velmora]\n[velmora]\n",
                 "",
                 "",
                 "",
                 {"строка 2", "velmora"}},
        LoadCase{
            "duplicate_key", "[x]\nk = 1\nK = 2\n", "", "", "", {"velmora.ini", "строка 3", "«k»"}},
        LoadCase{"parsing_errors_collected",
                 "[x]\njunk\nk = 1\nmore junk\n= 5\n",
                 "",
                 "",
                 "",
                 {"velmora.ini", "строка 2", "строка 4", "строка 5"}},
        LoadCase{"not_utf8", "[x]\nk = 1\nj = \xff\n", "", "", "", {"velmora.ini", "строка 3"}},
        LoadCase{"lone_percent",
                 "[files_converter]\nmask = 50%.txt\n",
                 "",
                 "",
                 "",
                 {"velmora.ini", "строка 2", "files_converter", "mask"}},
        LoadCase{"percent_at_end", "[extra]\nk = 5%\n", "", "", "", {"extra", "«k»"}},
        LoadCase{"incomplete_reference", "[extra]\nk = %(j\n", "", "", "", {"extra", "«k»"}},
        LoadCase{"missing_reference",
                 "[extra]\nk = %(nothing)s\n",
                 "",
                 "",
                 "",
                 {"extra", "«k»", "nothing"}},
        LoadCase{"self_reference", "[extra]\nk = %(k)s\n", "", "", "", {"extra", "«k»"}},
        LoadCase{"too_deep",
                 "[x]\nk1 = %(k2)s\nk2 = %(k3)s\nk3 = %(k4)s\nk4 = %(k5)s\nk5 = %(k6)s\n"
                 "k6 = %(k7)s\nk7 = %(k8)s\nk8 = %(k9)s\nk9 = %(k10)s\nk10 = %(k11)s\nk11 = %%\n",
                 "",
                 "",
                 "",
                 {"«x»", "«k1»"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigStore, RefusesALonePercentAndKeepsTheOldValue) {
  BuildDir dir;
  Config config(dir / "velmora");
  auto view = config["files_converter"];
  // The value is checked when it is set, so a malformed percent sign throws here and not at the
  // next read or save.
  EXPECT_THROW(view.set("mask", "50%.txt"), Error);
  EXPECT_THROW(view.set("mask", "%(mask"), Error);
  EXPECT_THROW(view.set("mask", "%(%%)s"), Error);  // "%%" goes first, leaving "%()s"
  // Three refused calls in a row have left the default in place.
  EXPECT_EQ(view.get("mask"), "*.txt");
  // The capital spelling reaches the same key, and the doubled sign is read back as one.
  view.set("MASK", "50%%.txt");
  EXPECT_EQ(view.get("mask"), "50%.txt");
  view.set("origin_ext", "%(nothing)s");  // passes the check, fails when read
  EXPECT_THROW(view.get("origin_ext"), Error);
  // An empty value is accepted and replaces the broken reference. A key that does not exist yet is
  // created by set.
  view.set("origin_ext", "");
  view.set("new_key", "v");
  EXPECT_EQ(view.get("new_key"), "v");
}

TEST(ConfigSnapshot, ChangesOnlyWithTheExpandedValues) {
  BuildDir dir;
  // The file says "1" where the default is "True", which the last step needs.
  write_file(dir / "velmora.ini", "[files_converter]\nsave_origin = 1\n");
  Config config(dir / "velmora");
  config.load();
  const std::string first = config.to_string();
  auto view = config["files_converter"];
  view.set("mask", "*.log");
  EXPECT_NE(config.to_string(), first);
  // Setting the old value again gives the old snapshot: the text depends on the values, not on how
  // often they were set.
  view.set("mask", "*.txt");
  EXPECT_EQ(config.to_string(), first);
  // A boolean toggled twice comes back as "True", which differs from the file's "1".
  view.set("save_origin", "True");
  EXPECT_NE(config.to_string(), first);
}

TEST(ConfigLoad, AFolderOrAMissingFileLeavesTheDefaults) {
  BuildDir dir;
  Config missing(dir / "velmora");
  // Taken before load, so the comparison shows that loading a missing file neither throws nor
  // changes a value.
  const std::string defaults = missing.to_string();
  missing.load();
  EXPECT_EQ(missing.to_string(), defaults);
  // A folder now stands where the settings file is expected, and load has to treat it like a
  // missing file.
  ASSERT_EQ(::mkdir((dir / "velmora.ini").c_str(), 0700), 0);
  Config folder(dir / "velmora");
  folder.load();
  EXPECT_EQ(folder.to_string(), defaults);
}

}  // namespace
}  // namespace velmora::config
