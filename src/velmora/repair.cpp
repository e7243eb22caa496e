/*
 * Passes the text to codec::repair and returns its chains as they come.
 */
#include "velmora/velmora.h"

namespace velmora {

std::vector<codec::RepairChain> Velmora::repair_text(std::u32string_view text) const {
  return codec::repair(text);
}

}  // namespace velmora
