// Times a batch of small in-place conversions the way the files tab runs them:
// one engine, windows-1251 to UTF-8, no backup.
// batch_inplace DIR COUNT BYTES [MODE]: makes COUNT files of BYTES bytes of
// windows-1251 text in DIR (emptied first), flushes them to disk, converts them all
// and prints the seconds the conversions took and how many failed. MODE:
//   batch  the engine's batch (groups of small files), the default where it exists;
//   loop   convert_file once per file, the default for an engine without a batch;
//   floor  no engine, nothing crash-safe: each file read, converted by the same
//          codec, written to a new file and renamed over it, no flush.
//
// Built against the engine of more than one revision by script/bench, so it uses
// nothing but the engine's long-standing calls where the batch is missing.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velmora/velmora.h"
#if __has_include("velmora/batch.h")
#include "velmora/batch.h"
#include "velmora/codec.h"
#define HAVE_BATCH 1
#endif

#ifdef HAVE_BATCH
namespace {

long floor_run(const std::vector<std::string>& paths) {
  namespace codec = velmora::codec;
  long failed = 0;
  std::string prior;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    prior.assign(std::istreambuf_iterator<char>(in), {});
    codec::Transcoder t(codec::make_decoder("windows-1251"), codec::make_encoder("UTF-8"));
    codec::Bytes out;
    t.transcode(prior, out, true);
    const std::string fresh = path + ".new";
    {
      std::ofstream o(fresh, std::ios::binary | std::ios::trunc);
      o.write(out.data(), static_cast<std::streamsize>(out.size()));
      failed += !o.good();
    }
    failed += std::rename(fresh.c_str(), path.c_str()) != 0;
  }
  return failed;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: batch_inplace DIR COUNT BYTES [batch|loop|floor]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long bytes = std::strtol(argv[3], nullptr, 10);
#ifdef HAVE_BATCH
  const std::string mode = argc == 5 ? argv[4] : "batch";
#else
  const std::string mode = argc == 5 ? argv[4] : "loop";
  if (mode != "loop") {
    std::fprintf(stderr, "batch_inplace: this engine has no batch\n");
    return 2;
  }
#endif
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
  // Past a flush-counting shim: the preparation is not the batch's.
  ::syscall(SYS_sync);

  velmora::config::Config config((dir / "velmora").string());
  velmora::Velmora engine(config, (dir / "velmora.log").string());
  velmora::ProgressCallback go_on = [](const std::string&) { return true; };
  long failed = 0;
  auto start = std::chrono::steady_clock::now();
  if (mode == "loop") {
    for (const auto& path : paths)
      failed += !engine.convert_file("windows-1251", "UTF-8", path, false, "", go_on).success;
  }
#ifdef HAVE_BATCH
  if (mode == "batch") {
    velmora::BatchChoices choices;
    choices.enc_from = "windows-1251";
    choices.enc_to = "UTF-8";
    velmora::Batch batch(engine, choices, go_on, [&](const std::string&, const velmora::Result& r) {
      failed += !r.success;
    });
    for (const auto& path : paths) batch.add(path);
    batch.finish();
  }
  if (mode == "floor") failed = floor_run(paths);
#endif
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %ld\n", took.count(), failed);
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
