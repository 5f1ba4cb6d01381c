#pragma once

#include <string_view>

namespace dravik::core::metadata {

// Whether a mod likely shapes world generation, judged from its name alone.
struct TerrainModVerdict {
  bool is_likely_terrain = false;
  std::string_view reason;  // one of four fixed sentences
};

// Lower-cases the name (full Unicode) and looks for the words of three lists
// in order: client and utility mods, then worldgen libraries, then worldgen
// mods; plain substrings, so the first list that matches decides.
TerrainModVerdict classify_terrain_mod(std::string_view name);

}  // namespace dravik::core::metadata
