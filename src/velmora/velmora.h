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

  // Encodes text with enc_from and decodes the bytes with enc_to ("UTF-8 (BOM)"
  // as the target drops one leading BOM). Throws Error when a name does not resolve.
  std::u32string convert_text(std::string_view enc_from, std::string_view enc_to,
                              std::u32string_view text) const;
  // Whether the file begins with EF BB BF. Throws Error when it cannot be read.
  bool file_has_bom(const std::string& path) const;
};

// Splits a list value at every ",", trims each piece of white space and drops the
// empty ones; order, case, inner spaces and duplicates stay.
std::vector<std::string> parse_encoding_list(std::string_view value);

}  // namespace velmora
