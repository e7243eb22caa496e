#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace velmora {

// The conversion engine: the encoding lists that the tabs offer, and the
// conversions of text and files. One instance lives for the whole run.
class Velmora {
 public:
  static const std::vector<std::string> default_text_encodings;
  static const std::vector<std::string> default_file_encodings;
  static constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
  static constexpr std::string_view utf8_bom_encoding = "UTF-8 (BOM)";
  static constexpr std::string_view utf8_encoding = "UTF-8";

  Velmora(config::Config& config, std::string log_file);

  static std::string get_version() { return "Velmora v3.1.0"; }

  const std::string log_file;
  // Live: big_file_size and big_file_lines_chunk are read afresh at each use.
  const config::SectionView config;
  const std::vector<std::string> text_encodings;
  const std::vector<std::string> file_encodings;
};

// Splits a list value at every ",", trims each piece of white space and drops the
// empty ones; order, case, inner spaces and duplicates stay.
std::vector<std::string> parse_encoding_list(std::string_view value);

}  // namespace velmora
