// The codec's throughput in memory, per path and per level of the vector
// kernels, against glibc's iconv, side by side:
//   codec_bench SAMPLE [MIB] [RUNS]
// SAMPLE is windows-1251 Cyrillic text (make_sample); its first MIB MiB (64 by
// default) and forms of it in other charsets are the inputs. Each figure is the
// best of RUNS (5) runs, in GB/s (10^9 bytes of input per second).
//
//   codec_bench --in-place SAMPLE DIR EXPECTED
// converts a copy of SAMPLE in DIR in place, windows-1251 to UTF-8, through the
// engine at each level (best of two) and checks the result against EXPECTED.
#include <iconv.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "velmora/codec.h"
#include "velmora/codec/simd.h"
#include "velmora/velmora.h"

namespace codec = velmora::codec;
namespace simd = velmora::codec::simd;

namespace {

std::string read_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > limit) data.resize(limit);
  return data;
}

// glibc's conversion of the whole input, output discarded every 4 MiB; the
// output kept too when `keep`.
std::size_t iconv_run(const char* from, const char* to, const std::string& in,
                      std::string* keep = nullptr) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  static std::vector<char> buf(4 << 20);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size(), total = 0;
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    total += buf.size() - room;
    if (keep) keep->append(buf.data(), buf.size() - room);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // Invalid input: skip a byte, as a converter that substitutes would.
      ++src, --left;
    }
  }
  iconv_close(cd);
  return total;
}

// Ours: the input in pieces of 1 MiB, as the engine reads files, through one
// transcoder made at the current level.
std::size_t ours_run(const char* from, const char* to, const std::string& in,
                     std::string* keep = nullptr) {
  codec::Transcoder t(codec::make_decoder(from), codec::make_encoder(to));
  codec::Bytes out;
  std::size_t total = 0;
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    out.clear();
    std::string_view s(in.data() + at, std::min(piece, in.size() - at));
    t.transcode(s, out, at + piece >= in.size());
    total += out.size();
    if (keep) keep->append(out.view());
  }
  return total;
}

// Processor time of this process so far (user and system), in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double best_seconds(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::vector<simd::Level> levels() {
  std::vector<simd::Level> all;
  for (int l = 0; l < simd::level_count; ++l) all.push_back(static_cast<simd::Level>(l));
  return all;
}

// What the compiler must not drop.
volatile std::size_t sink;

struct Case {
  const char* label;
  const char* from;  // null: UTF-8 validation
  const char* to;
  const std::string* input;
};

void in_memory(const std::string& sample_path, std::size_t mib, int runs) {
  const std::string cp1251 = read_file(sample_path, mib << 20);
  std::string utf8, koi8, ascii, ebcdic;
  iconv_run("WINDOWS-1251", "UTF-8", cp1251, &utf8);
  iconv_run("WINDOWS-1251", "KOI8-R", cp1251, &koi8);
  // English words and line ends, as much as the Cyrillic sample.
  const char* const words[] = {"the",    "file", "text", "encoding", "is",     "converted", "in",
                               "place,", "line", "by",   "line.",    "Moscow", "2026"};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  while (ascii.size() < cp1251.size()) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ascii += words[(state >> 33) % std::size(words)];
    ascii += (state >> 20) % 11 ? " " : "\r\n";
  }
  ascii.resize(cp1251.size());
  iconv_run("ASCII", "IBM037", ascii, &ebcdic);

  const Case cases[] = {
      {"windows-1251 -> UTF-8, Cyrillic", "windows-1251", "UTF-8", &cp1251},
      {"windows-1251 -> UTF-8, ASCII", "windows-1251", "UTF-8", &ascii},
      {"koi8-r -> UTF-8, Cyrillic", "koi8-r", "UTF-8", &koi8},
      {"IBM037 (EBCDIC) -> UTF-8", "IBM037", "UTF-8", &ebcdic},
      {"UTF-8 -> windows-1251, Cyrillic", "UTF-8", "windows-1251", &utf8},
      {"UTF-8 -> windows-1251, ASCII", "UTF-8", "windows-1251", &ascii},
      {"UTF-8 -> koi8-r, Cyrillic", "UTF-8", "koi8-r", &utf8},
      {"UTF-8 -> UTF-8, Cyrillic", "UTF-8", "UTF-8", &utf8},
      {"UTF-8 validation, Cyrillic", nullptr, nullptr, &utf8},
      {"UTF-8 validation, ASCII", nullptr, nullptr, &ascii},
  };
  std::printf("%-34s", "GB/s, best of runs");
  for (simd::Level l : levels()) std::printf(" %8s", simd::level_name(l));
  std::printf(" %8s %9s %9s\n", "iconv", "x scalar", "x iconv");
  for (const Case& c : cases) {
    const double gb = static_cast<double>(c.input->size()) / 1e9;
    std::printf("%-34s", c.label);
    double best = 0, scalar = 0;
    std::string reference;
    bool agree = true;
    for (simd::Level l : levels()) {
      if (!simd::pin_level(l)) {
        std::printf(" %8s", "-");
        continue;
      }
      double s;
      if (c.from) {
        std::string kept;
        ours_run(c.from, c.to, *c.input, &kept);
        if (l == simd::Level::scalar)
          reference = std::move(kept);
        else
          agree = agree && kept == reference;
        s = best_seconds(runs, [&] { sink = ours_run(c.from, c.to, *c.input); });
      } else {
        std::size_t n = codec::valid_utf8_prefix(*c.input);
        agree = agree && n == c.input->size();
        s = best_seconds(runs, [&] { sink = codec::valid_utf8_prefix(*c.input); });
      }
      double rate = gb / s;
      if (l == simd::Level::scalar) scalar = rate;
      best = std::max(best, rate);
      std::printf(" %8.2f", rate);
    }
    simd::pin_level(simd::best_level());
    const char* from = c.from ? c.from : "UTF-8";
    const char* to = c.to ? c.to : "UTF-8";
    std::string theirs;
    iconv_run(from, to, *c.input, &theirs);
    if (c.from && theirs != reference) agree = false;
    double s = best_seconds(runs, [&] { sink = iconv_run(from, to, *c.input); });
    double rate = gb / s;
    std::printf(" %8.2f %8.1fx %8.1fx%s\n", rate, best / scalar, best / rate,
                agree ? "" : "  OUTPUTS DIFFER");
  }
  std::printf("inputs: %zu MiB each; best level here: %s\n", mib,
              simd::level_name(simd::best_level()));
}

int in_place(const std::string& sample, const std::string& dir, const std::string& expected) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string path = dir + "/codec-inplace.txt";
  velmora::config::Config config(dir + "/codec-inplace");
  velmora::Velmora engine(config, dir + "/codec-inplace.log");
  velmora::ProgressCallback go_on = [](const std::string&) { return true; };
  const double mib = static_cast<double>(fs::file_size(sample)) / (1 << 20);
  int failed = 0;
  for (simd::Level l : levels()) {
    if (!simd::pin_level(l)) continue;
    double best = 1e9, best_cpu = 0;
    for (int run = 0; run < 2; ++run) {
      fs::copy_file(sample, path, fs::copy_options::overwrite_existing);
      const double cpu = cpu_seconds();
      auto start = std::chrono::steady_clock::now();
      auto result = engine.convert_file("windows-1251", "UTF-8", path, false, "", go_on);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!result.success) {
        std::fprintf(stderr, "in place failed: %s\n", result.error.value_or("").c_str());
        ++failed;
      }
      if (took.count() < best) best = took.count(), best_cpu = cpu_seconds() - cpu;
    }
    bool same = read_file(path, SIZE_MAX) == read_file(expected, SIZE_MAX);
    std::printf("in place windows-1251 -> UTF-8, %-7s %6.2fs %7.1f MiB/s, processor %5.2fs%s\n",
                simd::level_name(l), best, mib / best, best_cpu,
                same ? "" : "  RESULT DIFFERS FROM ICONV'S");
    failed += !same;
  }
  fs::remove(path);
  fs::remove(dir + "/codec-inplace.log");
  fs::remove(dir + "/codec-inplace.journal");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--in-place") return in_place(argv[2], argv[3], argv[4]);
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: codec_bench SAMPLE [MIB] [RUNS]\n"
                 "       codec_bench --in-place SAMPLE DIR EXPECTED\n");
    return 2;
  }
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  in_memory(argv[1], mib, std::max(runs, 1));
  return 0;
}
