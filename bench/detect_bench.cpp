// The engine's side of the detection benchmark (script/bench-detect):
//   detect_bench detect < RECORDS   one detected name per record, a line each
//   detect_bench repair < RECORDS   each record (UTF-8 text) repaired, as records
//   detect_bench chains < RECORDS   every chain that repair weighs, for tuning it
//   detect_bench speed FILE TEXT... times detect on FILE and repair on each TEXT (UTF-8)
//   detect_bench file FILE [RUNS]   times the engine's detect_file on FILE (best of
//                                   RUNS), for a file too large to hold in memory
// A record is a 4-byte little-endian length and that many bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "velmora/codec.h"
#include "velmora/velmora.h"

namespace codec = velmora::codec;

namespace {

bool read_record(std::string& out) {
  unsigned char len[4];
  if (std::fread(len, 1, 4, stdin) != 4) return false;
  uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t{len[3]} << 24;
  out.resize(n);
  return std::fread(out.data(), 1, n, stdin) == n;
}

void write_record(std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(len, 1, 4, stdout);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <typename F>
double best_ms(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string rec;
  if (mode == "detect") {
    while (read_record(rec)) {
      codec::Detection d = codec::detect(rec);
      std::printf("%s\n", d.name.empty() ? "-" : d.name.c_str());
    }
    return 0;
  }
  if (mode == "repair") {
    while (read_record(rec)) {
      auto chains = codec::repair(codec::from_pivot(rec), 1);
      write_record(codec::to_pivot(chains[0].text));
    }
    return 0;
  }
  if (mode == "chains") {
    // Every chain that repair weighs, "no change" included: a record per chain,
    // "cost TAB steps TAB text", then an empty record.
    while (read_record(rec)) {
      for (const auto& c : codec::repair(codec::from_pivot(rec), 100)) {
        std::string steps;
        for (const auto& s : c.steps)
          steps += (steps.empty() ? "" : ",") + s.enc_from + ">" + s.enc_to;
        write_record(std::to_string(c.cost) + "\t" + steps + "\t" + codec::to_pivot(c.text));
      }
      write_record("");
    }
    return 0;
  }
  if (mode == "speed" && argc >= 4) {
    std::string file = slurp(argv[2]);
    std::string name;
    double d = best_ms(20, [&] { name = codec::detect(file).name; });
    std::printf("detect %.2f MiB (%s): %.2f ms\n", file.size() / 1048576.0, name.c_str(), d);
    for (int i = 3; i < argc; ++i) {
      std::u32string text = codec::from_pivot(slurp(argv[i]));
      double r = best_ms(10, [&] { codec::repair(text); });
      std::printf("repair %zu characters (%s): %.2f ms\n", text.size(), argv[i], r);
    }
    return 0;
  }
  if (mode == "file" && argc >= 3) {
    // The engine as the files tab has it, with settings that are never written.
    velmora::config::Config config;
    velmora::Velmora engine(config, "/dev/null");
    codec::Detection d;
    double ms =
        best_ms(argc > 3 ? std::atoi(argv[3]) : 5, [&] { d = engine.detect_file(argv[2]); });
    std::printf("detect_file %s: %s in %.2f ms\n", argv[2], d.binary ? "not text" : d.name.c_str(),
                ms);
    return 0;
  }
  std::fprintf(stderr,
               "usage: detect_bench detect|repair|chains < RECORDS, detect_bench speed FILE TEXT, "
               "detect_bench file FILE [RUNS]\n");
  return 2;
}
