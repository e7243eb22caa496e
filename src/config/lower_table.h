#pragma once

#include <cstddef>

// Tables written by tools/gen_lower_table.py, each sorted by code point.
namespace velmora::text::lower_table {

struct Single {
  char32_t from, to;
};
struct Multi {
  char32_t from, to[3];  // unused places are 0
};
struct Range {
  char32_t first, last;
};

extern const Single single[];
extern const std::size_t single_count;
extern const Multi multi[];
extern const std::size_t multi_count;
extern const Range cased[];
extern const std::size_t cased_count;
extern const Range case_ignorable[];
extern const std::size_t case_ignorable_count;

}  // namespace velmora::text::lower_table
