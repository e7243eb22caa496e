// velmora-transcode FROM TO [FILE]: FILE (or standard input) decoded with FROM and
// encoded with TO by the engine's codec rules, to standard output, in bounded memory.
// Exactly "UTF-8 (BOM)" means BOM-aware UTF-8 on either side.
//
// velmora-transcode --in-place [--remove-bom] [--backup SUFFIX] [--big-file-size N]
//   [--lines-chunk N] [--stop-at K] [--log FILE] [--journal FILE] FROM TO FILE
// converts FILE in place with the engine's convert_file (or remove_bom), printing
// each progress message, then "success" or "fail", a TAB and the description.
//
// velmora-transcode --recover [--journal FILE] [--log FILE] puts back what a killed
// --in-place left, as the program does at start: one line per file (the file, a
// TAB, what was done), then "restored N, not restored M". Exit status 0, 1 when
// something could not be restored, 3 when another running process holds the journal.
// The journal defaults to the log's name with ".journal".
//
// velmora-transcode --detect [FILE...] prints NAME, TAB, CONFIDENCE (and TAB, FILE
// when files are named) per input; "-" names bytes that are not text.
// velmora-transcode --repair [FILE] repairs garbled UTF-8 text: the repaired text
// to standard output, the chain of steps to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/codec.h"
#include "velmora/io.h"
#include "velmora/velmora.h"

namespace {

using velmora::Velmora;
namespace codec = velmora::codec;

int usage() {
  std::fprintf(stderr,
               "usage: velmora-transcode FROM TO [FILE]\n"
               "       velmora-transcode --in-place [--remove-bom] [--backup SUFFIX]\n"
               "         [--big-file-size N] [--lines-chunk N] [--stop-at K] [--log FILE]\n"
               "         [--journal FILE] FROM TO FILE\n"
               "       velmora-transcode --recover [--journal FILE] [--log FILE]\n"
               "       velmora-transcode --detect [FILE...]\n"
               "       velmora-transcode --repair [FILE]\n");
  return 2;
}

int in_place(int argc, char** argv) {
  bool remove_bom = false, save_origin = false, recover = std::string_view(argv[1]) == "--recover";
  std::string suffix, big_file_size = "1048576", lines_chunk = "1000";
  std::string log_file = "velmora-transcode.log", journal_file;
  long stop_at = 0;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(a));
      return argv[++i];
    };
    if (a == "--remove-bom") {
      remove_bom = true;
    } else if (a == "--backup") {
      save_origin = true;
      suffix = value();
    } else if (a == "--big-file-size") {
      big_file_size = value();
    } else if (a == "--lines-chunk") {
      lines_chunk = value();
    } else if (a == "--stop-at") {
      stop_at = std::stol(value());
    } else if (a == "--log") {
      log_file = value();
    } else if (a == "--journal") {
      journal_file = value();
    } else {
      names.emplace_back(a);
    }
  }
  if (recover ? !names.empty() : names.size() != 3 && !(remove_bom && names.size() == 1))
    return usage();

  // The settings object stands in for the program's: nothing is loaded or saved.
  velmora::config::Config config(velmora::config::running_executable());
  config["velmora"].set("big_file_size", big_file_size);
  config["velmora"].set("big_file_lines_chunk", lines_chunk);
  Velmora engine(config, log_file, journal_file);

  if (recover) {
    velmora::Recovery r = engine.recover();
    for (const std::string& line : r.reports) std::printf("%s\n", line.c_str());
    std::printf("restored %d, not restored %d\n", r.restored, r.not_restored);
    return r.journal_busy ? 3 : r.not_restored ? 1 : 0;
  }

  long message = 0, percentage = 0;
  auto progress = [&](const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // The first two messages (copy, "0.0%") and the restore message are not percentages.
    ++message;
    bool is_percentage = message > 2 && !text.ends_with("восстановление из временного файла");
    return !(is_percentage && ++percentage == stop_at);
  };
  velmora::Result r =
      remove_bom ? engine.remove_bom(names.back(), progress)
                 : engine.convert_file(names[0], names[1], names[2], save_origin, suffix, progress);
  if (r.success)
    std::printf("success\n");
  else
    std::printf("fail\t%s\n", r.error->c_str());
  return r.success ? 0 : 1;
}

int transcode(std::string_view from, std::string_view to, const char* file) {
  std::unique_ptr<codec::Decoder> decoder;
  std::unique_ptr<codec::Encoder> encoder;
  try {
    decoder = from == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_decoder()
                                                 : codec::make_decoder(from);
    encoder =
        to == Velmora::utf8_bom_encoding ? codec::make_utf8_bom_encoder() : codec::make_encoder(to);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 2;
  }
  int in = 0;
  if (file) {
    in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::fprintf(stderr, "velmora-transcode: %s: %s\n", file, std::strerror(errno));
      return 1;
    }
  }
  codec::Transcoder transcoder(std::move(decoder), std::move(encoder));
  codec::Bytes out;
  try {
    velmora::io::PieceReader reader(in, 1 << 20);
    for (;;) {
      std::string_view piece = reader.next();
      out.clear();
      transcoder.transcode(piece, out, piece.empty());
      velmora::io::write_all(1, out.data(), out.size());
      if (piece.empty()) break;
    }
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 1;
  }
  if (file) ::close(in);
  return 0;
}

int help() {
  std::printf(
      "Использование:\n"
      "  velmora-transcode ИЗ В [ФАЙЛ]\n"
      "      перекодирует файл (или стандартный ввод) из кодировки ИЗ в кодировку В\n"
      "      и пишет результат в стандартный вывод\n"
      "  velmora-transcode --in-place [--remove-bom] [--backup СУФФИКС]\n"
      "      [--big-file-size N] [--lines-chunk N] [--stop-at K] [--log ФАЙЛ]\n"
      "      [--journal ФАЙЛ] ИЗ В ФАЙЛ\n"
      "      перекодирует файл на месте, как вкладка «Перекодировать файлы»\n"
      "  velmora-transcode --recover [--journal ФАЙЛ] [--log ФАЙЛ]\n"
      "      возвращает файлы, обработка которых была прервана\n"
      "  velmora-transcode --detect [ФАЙЛ...]\n"
      "      определяет кодировку каждого файла (или стандартного ввода)\n"
      "  velmora-transcode --repair [ФАЙЛ]\n"
      "      исправляет искажённый текст в UTF-8\n"
      "  velmora-transcode --help | --version\n"
      "\n"
      "Кодировки: UTF-8, \"UTF-8 (BOM)\", windows-1251, koi8-r, cp866, ISO 8859-5\n"
      "и другие имена, которые знает iconv.\n");
  return 0;
}

// The whole of a file, or of standard input when `file` is null.
std::string read_all(const char* file) {
  std::ifstream in;
  if (file) in.open(file, std::ios::binary);
  std::istream& from = file ? in : std::cin;
  if (!from) throw velmora::Error(std::string(file) + ": " + std::strerror(errno));
  std::string bytes{std::istreambuf_iterator<char>(from), {}};
  if (from.bad())
    throw velmora::Error(std::string(file ? file : "-") + ": " + std::strerror(errno));
  return bytes;
}

int detect(int argc, char** argv) {
  int status = 0;
  auto one = [&](const char* file) {
    try {
      codec::Detection d = codec::detect(read_all(file));
      std::printf("%s\t%.2f%s%s\n", d.binary ? "-" : d.name.c_str(), d.confidence, file ? "\t" : "",
                  file ? file : "");
    } catch (const velmora::Error& e) {
      std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
      status = 1;
    }
  };
  if (argc == 2) one(nullptr);
  for (int i = 2; i < argc; ++i) one(argv[i]);
  return status;
}

int repair(int argc, char** argv) {
  if (argc > 3) return usage();
  std::string bytes;
  try {
    bytes = read_all(argc == 3 ? argv[2] : nullptr);
  } catch (const velmora::Error& e) {
    std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
    return 1;
  }
  codec::Bytes pivot;
  codec::make_decoder("UTF-8")->decode(bytes, pivot, true);
  codec::RepairChain best = codec::repair(codec::from_pivot(pivot.view()), 1).front();
  std::string out = codec::to_pivot(best.text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::string chain;
  for (const auto& step : best.steps)
    chain += (chain.empty() ? "" : ", затем ") + step.enc_from + " → " + step.enc_to;
  std::fprintf(stderr, "%s\n", chain.empty() ? "Текст не требует исправления" : chain.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--detect") return detect(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--repair") return repair(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--help") return help();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", Velmora::get_version().c_str());
    return 0;
  }
  if (argc >= 2 &&
      (std::string_view(argv[1]) == "--in-place" || std::string_view(argv[1]) == "--recover")) {
    try {
      return in_place(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora-transcode: %s\n", e.what());
      return usage();
    }
  }
  if (argc < 3 || argc > 4) return usage();
  return transcode(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
}
