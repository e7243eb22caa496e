#include "velmora/velmora.h"

#include "config/text.h"

namespace velmora {

const std::vector<std::string> Velmora::default_text_encodings = {"UTF-8", "windows-1251", "koi8-r",
                                                                  "cp866", "ISO 8859-5"};
const std::vector<std::string> Velmora::default_file_encodings = {
    "UTF-8", "UTF-8 (BOM)", "windows-1251", "koi8-r", "cp866", "ISO 8859-5"};

std::vector<std::string> parse_encoding_list(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = text::trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

Velmora::Velmora(config::Config& settings, std::string log)
    : log_file(std::move(log)),
      config(settings["velmora"]),
      text_encodings(parse_encoding_list(config.get("text_encodings"))),
      file_encodings(parse_encoding_list(config.get("file_encodings"))) {}

}  // namespace velmora
