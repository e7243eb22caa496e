#include "velmora/batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "config/error.h"
#include "support/temp_dir.h"
#include "velmora/journal.h"

namespace velmora {
namespace {

using velmora::testing::exists;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

// «Привет» and a number, in windows-1251 and in UTF-8.
std::string cp1251_line(int n) {
  return "\xCF\xF0\xE8\xE2\xE5\xF2 " + std::to_string(n) + "\n";
}
std::string utf8_line(int n) {
  return "Привет " + std::to_string(n) + "\n";
}

class BatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  config::Config config{dir / "velmora"};
  Velmora engine{config, dir / "velmora.log"};

  BatchChoices choices(bool backup = false) {
    BatchChoices c;
    c.enc_from = "windows-1251";
    c.enc_to = "UTF-8";
    c.save_origin = backup;
    c.origin_ext = "~";
    return c;
  }
  // Files 0..n-1, each a line of its own.
  std::vector<std::string> small_files(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      paths.push_back(dir / ("f" + std::to_string(i) + ".txt"));
      write_file(paths.back(), cp1251_line(i));
    }
    return paths;
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs a batch of `paths` in a child process that is killed the `nth` time the
  // group reaches `step`: files, backups and journal as a crash leaves them.
  bool killed_at(const std::vector<std::string>& paths, bool backup, const std::string& step,
                 int nth) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Batch batch(engine, choices(backup), nullptr, nullptr);
      int seen = 0;
      batch.step_hook = [&](std::string_view name) {
        if (name == step && ++seen == nth) ::raise(SIGKILL);
      };
      for (const auto& p : paths) batch.add(p);
      batch.finish();
      ::_exit(0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
  }
};

TEST_F(BatchTest, ResultsComeInTheFilesOrderAndAGroupsOnlyOnceItIsOnDisk) {
  config["velmora"].set("big_file_size", "100");
  std::vector<std::string> paths = small_files(4);
  const std::string big = dir / "big.txt", ascii = dir / "ascii.txt", bin = dir / "bin.txt",
                    link = dir / "link.txt";
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += cp1251_line(i);
  write_file(big, lines);
  write_file(ascii, "plain\n");
  write_file(bin, std::string("a\0b", 3));
  ASSERT_EQ(::link(paths[1].c_str(), link.c_str()), 0);
  // Two files, a second name of the second (its group commits first), a file that
  // needs nothing, a large file (the group before it commits first), a binary
  // file, a missing one, the other two.
  const std::vector<std::string> order = {paths[0], paths[1],        link,     ascii,   big,
                                          bin,      dir / "missing", paths[2], paths[3]};
  std::vector<std::string> events;
  Batch batch(
      engine, choices(true), [](const std::string&) { return true; },
      [&](const std::string& path, const Result& r) {
        events.push_back(fs::path(path).filename().string() + " " +
                         std::string(verdict_word(r.verdict)) + (r.success ? "" : " fail"));
      });
  batch.limits.files = 3;
  batch.step_hook = [&](std::string_view step) {
    if (step == "flush 1" || step == "done") events.emplace_back(step);
  };
  for (const auto& p : order) batch.add(p);
  EXPECT_EQ(events.back(), "missing error fail");  // handed over at once: nothing waits
  batch.finish();
  const std::vector<std::string> expected = {"flush 1",
                                             "done",
                                             "f0.txt convert",
                                             "f1.txt convert",
                                             "link.txt unchanged",
                                             "ascii.txt unchanged",
                                             "big.txt convert",
                                             "bin.txt binary fail",
                                             "missing error fail",
                                             "flush 1",
                                             "done",
                                             "f2.txt convert",
                                             "f3.txt convert"};
  EXPECT_EQ(events, expected);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_file(paths[i]), utf8_line(i));
    EXPECT_EQ(read_file(paths[i] + "~"), cp1251_line(i));
  }
  EXPECT_FALSE(exists(link + "~"));
  EXPECT_FALSE(exists(engine.journal_file));
  // Each file's record, in the same order.
  std::string log = read_file(dir / "velmora.log");
  std::size_t at = 0;
  for (const char* name :
       {"f0.txt\tsuccess", "f1.txt\tsuccess", "link.txt\tsuccess", "ascii.txt", "big.txt\tsuccess",
        "bin.txt\tfail", "missing\tfail", "f2.txt\tsuccess", "f3.txt\tsuccess"}) {
    std::size_t found = log.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << log;
    at = found;
  }
}

TEST_F(BatchTest, ABatchThatEndsCommitsWhatWaits) {
  std::vector<std::string> paths = small_files(2);
  int results = 0;
  {
    Batch batch(engine, choices(), nullptr,
                [&](const std::string&, const Result& r) { results += r.success; });
    for (const auto& p : paths) batch.add(p);
    EXPECT_EQ(results, 0);  // the group waits for more
  }
  EXPECT_EQ(results, 2);
  EXPECT_EQ(read_file(paths[1]), utf8_line(1));
}

// A crash at each step of a group: once the next start has recovered, every file of
// the group is wholly old (up to the done mark) or wholly new (after it), its
// backup is its prior content, and nothing else is left.
TEST_F(BatchTest, ACrashAtAnyStepOfAGroupLeavesItWhollyOldOrWhollyNew) {
  struct Case {
    std::string step;
    int nth;
    bool converted;
  } cases[] = {{"journal", 1, false},   {"copies", 1, false},    {"flush 1", 1, false},
               {"rewritten", 1, false}, {"rewritten", 3, false}, {"flush 2", 1, false},
               {"done", 1, true}};
  for (bool backup : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = c.step + " " + std::to_string(c.nth) + (backup ? " backup" : "");
      for (const auto& name : listing()) fs::remove_all(dir / name);
      std::vector<std::string> paths = small_files(3);
      struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
      for (const auto& p : paths) ::utimensat(AT_FDCWD, p.c_str(), times, 0);
      ASSERT_TRUE(killed_at(paths, backup, c.step, c.nth)) << what;
      Recovery r = engine.recover();
      EXPECT_EQ(r.not_restored, 0) << what;
      std::vector<std::string> expected;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_file(paths[i]), c.converted ? utf8_line(i) : cp1251_line(i)) << what;
        expected.push_back(fs::path(paths[i]).filename());
        if (exists(paths[i] + "~")) {
          EXPECT_EQ(read_file(paths[i] + "~"), cp1251_line(i)) << what;
          expected.push_back(fs::path(paths[i]).filename().string() + "~");
        } else {
          EXPECT_FALSE(backup && c.converted) << what;
        }
        if (!c.converted) {
          struct stat st;
          ::stat(paths[i].c_str(), &st);
          EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << what;
        }
      }
      if (exists(dir / "velmora.log")) expected.push_back("velmora.log");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listing(), expected) << what;
    }
  }
}

TEST_F(BatchTest, WhatARecoveryCannotPutBackItKeepsBesideTheFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> harm;
    std::string in_description;
  } cases[] = {
      {"replaced",
       [](const std::string& f) {
         write_file(f + ".other", "other");
         fs::rename(f + ".other", f);
       },
       "заменён другим файлом"},
      {"removed", [](const std::string& f) { fs::remove(f); }, system_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    for (const auto& name : listing()) fs::remove_all(dir / name);
    std::vector<std::string> paths = small_files(1);
    ASSERT_TRUE(killed_at(paths, false, "rewritten", 1)) << c.name;
    c.harm(paths[0]);
    Recovery r = engine.recover();
    EXPECT_EQ(r.not_restored, 1) << c.name;
    ASSERT_EQ(r.reports.size(), 1u) << c.name;
    EXPECT_NE(r.reports[0].find(c.in_description), std::string::npos) << r.reports[0];
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(r.reports[0], kept, std::regex("находится в (.*)$")))
        << r.reports[0];
    EXPECT_TRUE(std::regex_match(fs::path(kept[1].str()).filename().string(),
                                 std::regex(R"(f0\.txt\.tmp\.[0-9a-f]{3})")));
    EXPECT_EQ(read_file(kept[1]), cp1251_line(0)) << c.name;
    EXPECT_FALSE(exists(engine.journal_file)) << c.name;
  }
}

// A working file that a P record names is removed only while it holds a part of
// the prior content: a file that took the name meanwhile stays.
TEST_F(BatchTest, ARecoveryRemovesOnlyWorkingFilesThatAreItsOwn) {
  for (const std::string& found : {std::string("\xCF\xF0"), std::string("someone else's")}) {
    for (const auto& name : listing()) fs::remove_all(dir / name);
    std::vector<std::string> paths = small_files(1);
    ASSERT_TRUE(killed_at(paths, true, "journal", 1));
    journal::Contents j = journal::parse(read_file(engine.journal_file));
    ASSERT_EQ(j.priors.size(), 1u);
    write_file(j.priors[0].working, found);
    engine.recover();
    EXPECT_EQ(exists(j.priors[0].working), found == "someone else's");
    EXPECT_EQ(read_file(paths[0]), cp1251_line(0));
  }
}

// The small path of 3.1.0 kept the backup as the copy of the prior content and
// named it in B and R records; a journal that it left is still recovered.
TEST_F(BatchTest, ASmallFileThat310LeftHalfWrittenIsPutBack) {
  const std::string f = dir / "f.txt", backup = dir / "f.txt~";
  write_file(backup, cp1251_line(1));
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ::utimensat(AT_FDCWD, backup.c_str(), times, 0);
  write_file(f, "Привет");  // cut short by the crash
  struct stat file_st, copy_st;
  ::stat(f.c_str(), &file_st);
  ::stat(backup.c_str(), &copy_st);
  files::Fd fd(::open(engine.journal_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  journal::append(fd.get(), engine.journal_file,
                  {"B", "0123456789abcdef", f, std::to_string(file_st.st_dev),
                   std::to_string(file_st.st_ino), std::to_string(copy_st.st_size), "1100000000.0",
                   backup, backup + ".new.abcdef", backup, "windows-1251", "UTF-8"});
  journal::append(fd.get(), engine.journal_file,
                  {"R", "0123456789abcdef", backup, std::to_string(copy_st.st_dev),
                   std::to_string(copy_st.st_ino)});
  fd.reset();
  Recovery r = engine.recover();
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(read_file(f), cp1251_line(1));
  EXPECT_EQ(read_file(backup), cp1251_line(1));  // the backup stays
  EXPECT_FALSE(exists(engine.journal_file));
}

TEST_F(BatchTest, AFileChangedAfterItWasReadIsLeftAsItIs) {
  std::vector<std::string> paths = small_files(2);
  std::vector<Result> results;
  Batch batch(engine, choices(true), nullptr,
              [&](const std::string&, const Result& r) { results.push_back(r); });
  for (const auto& p : paths) batch.add(p);
  write_file(paths[0], cp1251_line(7) + cp1251_line(7));  // another program wrote it meanwhile
  batch.finish();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].success);
  EXPECT_NE(results[0].error.value_or("").find("файл изменился во время обработки"),
            std::string::npos);
  EXPECT_EQ(read_file(paths[0]), cp1251_line(7) + cp1251_line(7));
  EXPECT_FALSE(exists(paths[0] + "~"));
  EXPECT_TRUE(results[1].success);
  EXPECT_EQ(read_file(paths[1]), utf8_line(1));
  EXPECT_EQ(listing(), (std::vector<std::string>{"f0.txt", "f1.txt", "f1.txt~", "velmora.log"}));
}

// Without a journal each file of a group gets a copy of its prior content beside
// it while it is rewritten, as the only thing a crash would leave.
TEST_F(BatchTest, WithoutAJournalACopyLiesBesideEachFileWhileItIsRewritten) {
  Velmora no_journal(config, dir / "velmora.log", dir / "no/such/folder/velmora.journal");
  std::vector<std::string> paths = small_files(2);
  std::vector<std::string> during;
  velmora::testing::CapturedStderr err;
  {
    Batch batch(no_journal, choices(), nullptr, nullptr);
    batch.step_hook = [&](std::string_view step) {
      if (step == "rewritten" && during.empty()) during = listing();
    };
    for (const auto& p : paths) batch.add(p);
  }
  ASSERT_EQ(during.size(), 4u) << err.text();
  EXPECT_TRUE(std::regex_match(during[1], std::regex(R"(f0\.txt\.tmp\.[0-9a-f]{3})")));
  EXPECT_TRUE(std::regex_match(during[3], std::regex(R"(f1\.txt\.tmp\.[0-9a-f]{3})")));
  EXPECT_EQ(listing(), (std::vector<std::string>{"f0.txt", "f1.txt", "velmora.log"}));
  EXPECT_EQ(read_file(paths[1]), utf8_line(1));
  EXPECT_NE(err.text().find("without the recovery journal"), std::string::npos);
}

// The limits close a group: its count, the prior bytes that it holds.
TEST_F(BatchTest, GroupsCloseAtTheirLimits) {
  struct Case {
    std::size_t files, bytes;
    int groups;
  } cases[] = {{64, 4 << 20, 1}, {2, 4 << 20, 3}, {64, 10, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> paths = small_files(5);  // 9 bytes each
    int groups = 0;
    Batch batch(engine, choices(), nullptr, nullptr);
    batch.limits.files = c.files;
    batch.limits.bytes = c.bytes;
    batch.limits.time = std::chrono::hours(1);
    batch.step_hook = [&](std::string_view step) { groups += step == "done"; };
    for (const auto& p : paths) batch.add(p);
    batch.finish();
    EXPECT_EQ(groups, c.groups) << c.files << " " << c.bytes;
    EXPECT_EQ(read_file(paths[4]), utf8_line(4));
  }
}

}  // namespace
}  // namespace velmora
