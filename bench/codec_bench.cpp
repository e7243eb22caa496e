// The codec's throughput in memory, per path and per level of the vector
// kernels, against glibc's iconv and memcpy, side by side:
//   codec_bench SAMPLE [MIB] [RUNS]
// SAMPLE is windows-1251 Cyrillic text (make_sample); its first MIB MiB (64 by
// default) and forms of it in other charsets are the inputs, cut into pieces of
// about 1 MiB at character boundaries and converted piece by piece, as the
// engine reads files. Each piece is timed on its own and its best time of RUNS
// (5) runs counts: on a machine that others share, a piece of a millisecond or
// less mostly runs undisturbed where a whole run rarely does. Figures in GB/s
// (10^9 bytes of input per second).
//
//   codec_bench --in-place SAMPLE DIR EXPECTED
// converts a copy of SAMPLE in DIR in place, windows-1251 to UTF-8, through the
// engine at each level (best of two, with the processor time of that run) and
// checks the result against EXPECTED.
#include <iconv.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using Clock = std::chrono::steady_clock;

// Pieces of about 1 MiB; a UTF-8 input is cut in front of a lead byte.
std::vector<std::string_view> cut(const std::string& in, bool utf8) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t end = std::min(in.size(), at + (1 << 20));
    while (utf8 && end < in.size() && end > at + 1 &&
           (static_cast<unsigned char>(in[end]) & 0xC0) == 0x80)
      --end;
    pieces.emplace_back(in.data() + at, end - at);
    at = end;
  }
  return pieces;
}

// Runs `piece(i)` over every piece `runs` times; the sum of each piece's best.
template <typename Piece>
double best_seconds(std::size_t count, int runs, Piece piece) {
  std::vector<double> best(count, 1e9);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      auto start = Clock::now();
      piece(i);
      std::chrono::duration<double> took = Clock::now() - start;
      best[i] = std::min(best[i], took.count());
    }
  }
  double sum = 0;
  for (double b : best) sum += b;
  return sum;
}

// What the compiler must not drop.
volatile std::size_t sink;

struct Iconv {
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() { iconv_close(cd); }
  // One piece, output kept when asked; an invalid byte is skipped.
  std::size_t run(std::string_view in, std::string* keep = nullptr) {
    static std::vector<char> buf(4 << 20);
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size(), total = 0;
    while (left > 0) {
      char* dst = buf.data();
      std::size_t room = buf.size();
      std::size_t r = iconv(cd, &src, &left, &dst, &room);
      total += buf.size() - room;
      if (keep) keep->append(buf.data(), buf.size() - room);
      if (r == static_cast<std::size_t>(-1) && errno != E2BIG) ++src, --left;
    }
    return total;
  }
  iconv_t cd;
};

std::string iconv_all(const char* from, const char* to, const std::string& in) {
  Iconv cd(to, from);
  std::string out;
  cd.run(in, &out);
  return out;
}

// Processor time of this process so far (user and system), in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<simd::Level> levels() {
  std::vector<simd::Level> all;
  for (int l = 0; l < simd::level_count; ++l) all.push_back(static_cast<simd::Level>(l));
  return all;
}

struct Case {
  const char* label;
  const char* from;  // null: UTF-8 validation
  const char* to;
  const std::string* input;
};

void in_memory(const std::string& sample_path, std::size_t mib, int runs) {
  const std::string cp1251 = read_file(sample_path, mib << 20);
  const std::string utf8 = iconv_all("WINDOWS-1251", "UTF-8", cp1251);
  const std::string koi8 = iconv_all("WINDOWS-1251", "KOI8-R", cp1251);
  // English words and line ends, as much as the Cyrillic sample.
  const char* const words[] = {"the",    "file", "text", "encoding", "is",     "converted", "in",
                               "place,", "line", "by",   "line.",    "Moscow", "2026"};
  std::string ascii;
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  while (ascii.size() < cp1251.size()) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    ascii += words[(state >> 33) % std::size(words)];
    ascii += (state >> 20) % 11 ? " " : "\r\n";
  }
  ascii.resize(cp1251.size());
  const std::string ebcdic = iconv_all("ASCII", "IBM037", ascii);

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
  std::printf("%-34s", "GB/s");
  for (simd::Level l : levels()) std::printf(" %8s", simd::level_name(l));
  std::printf(" %8s %9s %9s\n", "iconv", "x scalar", "x iconv");
  for (const Case& c : cases) {
    const bool utf8_input = !c.from || std::string_view(c.from) == "UTF-8";
    const std::vector<std::string_view> pieces = cut(*c.input, utf8_input);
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
        codec::Transcoder t(codec::make_decoder(c.from), codec::make_encoder(c.to));
        codec::Bytes out;
        std::string kept;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          out.clear();
          t.transcode(pieces[i], out, i + 1 == pieces.size());
          kept.append(out.view());
        }
        if (l == simd::Level::scalar)
          reference = std::move(kept);
        else
          agree = agree && kept == reference;
        s = best_seconds(pieces.size(), runs, [&](std::size_t i) {
          out.clear();
          t.transcode(pieces[i], out, false);
          sink = out.size();
        });
      } else {
        std::size_t n = 0;
        for (std::string_view piece : pieces) n += codec::valid_utf8_prefix(piece);
        agree = agree && n == c.input->size();
        s = best_seconds(pieces.size(), runs,
                         [&](std::size_t i) { sink = codec::valid_utf8_prefix(pieces[i]); });
      }
      double rate = gb / s;
      if (l == simd::Level::scalar) scalar = rate;
      best = std::max(best, rate);
      std::printf(" %8.2f", rate);
    }
    simd::pin_level(simd::best_level());
    const char* from = c.from ? c.from : "UTF-8";
    const char* to = c.to ? c.to : "UTF-8";
    if (c.from && iconv_all(from, to, *c.input) != reference) agree = false;
    Iconv cd(to, from);
    double s = best_seconds(pieces.size(), runs, [&](std::size_t i) { sink = cd.run(pieces[i]); });
    double rate = gb / s;
    std::printf(" %8.2f %8.1fx %8.1fx%s\n", rate, best / scalar, best / rate,
                agree ? "" : "  OUTPUTS DIFFER");
  }
  // What memory allows: the same pieces copied.
  const std::vector<std::string_view> pieces = cut(cp1251, false);
  std::vector<char> to(1 << 20);
  double s = best_seconds(pieces.size(), runs, [&](std::size_t i) {
    std::memcpy(to.data(), pieces[i].data(), pieces[i].size());
    sink = static_cast<std::size_t>(to[i % to.size()]);
  });
  std::printf("%-34s %8.2f\n", "memcpy of the same pieces",
              static_cast<double>(cp1251.size()) / 1e9 / s);
  std::printf("inputs: %zu MiB each, best of %d runs per piece; best level here: %s\n", mib, runs,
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
