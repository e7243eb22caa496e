// Times a batch of small in-place conversions the way the files tab runs them:
// one engine, convert_file once per file, windows-1251 to UTF-8, no backup.
// batch_inplace DIR COUNT BYTES: makes COUNT files of BYTES bytes of windows-1251
// text in DIR (emptied first), flushes them to disk, converts them all and prints
// the seconds the conversions took and how many failed.
//
// Built against the engine of more than one revision by script/bench, so it uses
// nothing but the engine's long-standing calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmora/velmora.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: batch_inplace DIR COUNT BYTES\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long bytes = std::strtol(argv[3], nullptr, 10);
  fs::remove_all(dir);
  fs::create_directories(dir / "files");

  // Cyrillic lines of windows-1251 with CR LF, cut to the size.
  const std::string line = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xD2\xE5\xEA\xF1\xF2 42\r\n";
  std::string text;
  while (static_cast<long>(text.size()) < bytes) text += line;
  text.resize(bytes);
  std::vector<std::string> paths;
  for (long i = 0; i < count; ++i) {
    paths.push_back((dir / "files" / ("f" + std::to_string(i) + ".txt")).string());
    std::ofstream(paths.back(), std::ios::binary) << text;
  }
  ::sync();

  velmora::config::Config config((dir / "velmora").string());
  velmora::Velmora engine(config, (dir / "velmora.log").string());
  velmora::ProgressCallback go_on = [](const std::string&) { return true; };
  long failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& path : paths)
    failed += !engine.convert_file("windows-1251", "UTF-8", path, false, "", go_on).success;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %ld\n", took.count(), failed);
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
