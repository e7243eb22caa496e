#pragma once

#include <string>
#include <string_view>

namespace velmora::text {

// Unicode's full lower-case mapping of UTF-8 text, the same in every locale:
// U+0130 becomes "i" and a combining dot, a capital sigma at the end of a word
// becomes the final form. Every byte counts, a NUL included; bytes that are not
// well-formed UTF-8 (and lone surrogates) stay as they are.
std::string unicode_lower(std::string_view s);

}  // namespace velmora::text
