#pragma once

#include <string>
#include <string_view>

namespace velmora::text {

// True for the code points that Unicode calls white space (and the C0 separators
// that count as such when trimming list items and INI lines).
bool is_space(char32_t c);

// Strips Unicode white space from both ends of UTF-8 text. Bytes that are not
// valid UTF-8 are never white space.
std::string_view trim(std::string_view s);

// Number of characters (code points) of leading white space.
std::size_t indentation(std::string_view s);

// Lower-cases the ASCII letters only: keys and charset names are folded this way.
std::string ascii_lower(std::string_view s);

// Length of the longest prefix that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s);
inline bool valid_utf8(std::string_view s) {
  return valid_utf8_prefix(s) == s.size();
}

}  // namespace velmora::text
