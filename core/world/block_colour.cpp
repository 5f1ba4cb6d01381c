/*
 * Turns a block name into a map colour through a fixed chain of word tests in which the first
 * match returns. Names that match nothing get a ground colour picked from the biome. The biome
 * matters only for plants and that fallback, and the height only for water. Many words contain one
 * another, so the place of a row in the chain decides which names it takes, and moving one can
 * recolour other blocks.
 */
#include "core/world/block_colour.hpp"

namespace dravik::core::world {
namespace {

constexpr std::string_view kVanillaPrefix = "minecraft:";

// The casts are needed because braces reject narrowing a non-constant int. Channels must stay
// within 0 to 255, as a larger value would wrap.
constexpr MapColour rgb(int r, int g, int b) {
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
}

// Matches anywhere, even inside a longer word: "blackstone" holds "stone", so the row for the
// longer word has to come first.
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Shared by the row that names a plant and the fallback for unknown blocks.
bool dry_biome(std::string_view biome) { return has(biome, "desert") || has(biome, "badlands"); }
bool cold_forest_biome(std::string_view biome) { return has(biome, "taiga") || has(biome, "spruce"); }

// The first match wins, so "wooded_badlands" counts as dry. An empty or unknown biome gets the
// last colour, the same as oak leaves.
MapColour foliage(std::string_view biome) {
  if (dry_biome(biome)) return rgb(160, 150, 65);
  if (has(biome, "swamp")) return rgb(85, 98, 42);
  if (cold_forest_biome(biome)) return rgb(61, 99, 65);
  return rgb(58, 125, 38);
}

// "forest" is tested last, so a name that also holds "taiga" or "highlands" keeps the earlier
// colour.
MapColour ground(std::string_view biome) {
  if (dry_biome(biome)) return rgb(210, 195, 130);
  if (has(biome, "swamp")) return rgb(96, 110, 52);
  if (cold_forest_biome(biome)) return rgb(75, 115, 75);
  if (has(biome, "highlands")) return rgb(112, 178, 76);
  if (has(biome, "forest")) return rgb(78, 145, 52);
  return rgb(95, 165, 65);
}

// Bands go by the height of the water block itself, not the depth beneath it: 44 and lower,
// negatives included, is darkest, 45 to 57 is in between, and 58 up is lightest.
MapColour water(std::int32_t y) {
  if (y <= 44) return rgb(20, 55, 120);
  if (y <= 57) return rgb(32, 85, 160);
  return rgb(45, 125, 200);
}

// A word tested with `contains` and the colour it gives; tried in order.
struct WordColour {
  std::string_view word;
  MapColour colour;
};

// Runs of single-word rows kept as tables; the order inside each is the
// order of the tests.
constexpr WordColour kDyes[] = {
    {"white_", rgb(235, 235, 235)},  {"light_gray_", rgb(145, 145, 145)}, {"gray_", rgb(70, 75, 80)},
    {"black_", rgb(25, 25, 30)},     {"brown_", rgb(105, 65, 38)},        {"red_", rgb(165, 38, 35)},
    {"orange_", rgb(225, 115, 25)},  {"yellow_", rgb(230, 200, 45)},      {"lime_", rgb(115, 190, 35)},
    {"green_", rgb(85, 115, 30)},    {"cyan_", rgb(22, 125, 135)},        {"light_blue_", rgb(95, 170, 225)},
    {"blue_", rgb(45, 60, 160)},     {"purple_", rgb(120, 45, 160)},      {"magenta_", rgb(185, 65, 170)},
    {"pink_", rgb(235, 140, 170)},
};

constexpr WordColour kMinerals[] = {
    {"gold", rgb(245, 205, 55)},  {"iron", rgb(215, 215, 215)},    {"diamond", rgb(95, 225, 220)},
    {"emerald", rgb(45, 195, 95)}, {"lapis", rgb(35, 75, 160)},    {"amethyst", rgb(140, 95, 205)},
    {"netherite", rgb(65, 58, 62)}, {"hay_block", rgb(175, 140, 25)}, {"sponge", rgb(195, 190, 65)},
};

// Wood kinds whose leaves and other blocks differ.
struct WoodColour {
  std::string_view word;
  MapColour leaves;
  MapColour other;
};

constexpr WoodColour kWoodsAfterBirch[] = {
    {"jungle", rgb(58, 125, 38), rgb(154, 110, 77)},
    {"acacia", rgb(75, 115, 45), rgb(168, 90, 50)},
    {"mangrove", rgb(68, 120, 42), rgb(117, 52, 45)},
    {"cherry", rgb(242, 178, 195), rgb(222, 158, 158)},
};

}  // namespace

MapColour block_map_colour(std::string_view block_name, std::string_view biome_name, std::int32_t y) {
  std::string_view name = block_name;
  // The exact comparisons below, such as "lava" and "mud", need the bare name. Other namespaces
  // keep their prefix and so can match only by contained words.
  if (name.starts_with(kVanillaPrefix)) name.remove_prefix(kVanillaPrefix.size());
  const auto leaves = [&] { return has(name, "leaves"); };

  if (name == "lava") return rgb(235, 95, 22);
  if (name == "water" || name == "bubble_column") return water(y);
  if (has(name, "ice")) return rgb(158, 202, 255);
  if (has(name, "snow")) return rgb(245, 250, 255);
  // Ahead of the mineral and ore rows, so "deepslate_diamond_ore" stays dark instead of turning
  // diamond blue.
  if (has(name, "deepslate")) return rgb(72, 72, 76);
  if (has(name, "blackstone")) return rgb(42, 38, 44);
  if (has(name, "basalt")) return rgb(81, 81, 86);
  if (has(name, "tuff")) return rgb(108, 109, 102);
  // Must precede the "oak" row, which "dark_oak_planks" would match too.
  if (has(name, "dark_oak")) return leaves() ? rgb(48, 88, 30) : rgb(60, 40, 22);
  if (has(name, "spruce")) return leaves() ? rgb(61, 99, 65) : rgb(78, 54, 32);
  // Birch has a third colour for its bark, which the two-colour wood table cannot hold.
  if (has(name, "birch")) {
    if (leaves()) return rgb(110, 157, 71);
    if (has(name, "log") || has(name, "wood")) return rgb(216, 216, 214);
    return rgb(196, 176, 118);
  }
  for (const auto& wood : kWoodsAfterBirch) {
    if (has(name, wood.word)) return leaves() ? wood.leaves : wood.other;
  }
  if (has(name, "bamboo")) return rgb(192, 175, 79);
  if (has(name, "crimson")) return has(name, "nylium") ? rgb(130, 25, 25) : rgb(101, 38, 54);
  if (has(name, "warped")) return has(name, "nylium") ? rgb(42, 115, 110) : rgb(43, 104, 99);
  if (has(name, "oak")) return leaves() ? rgb(58, 125, 38) : rgb(162, 130, 78);
  // "oxidized_copper" also holds "copper", so the stages are tested before the plain metal.
  if (has(name, "oxidized")) return rgb(82, 163, 134);
  if (has(name, "weathered")) return rgb(106, 153, 127);
  if (has(name, "exposed")) return rgb(159, 115, 99);
  if (has(name, "copper")) return rgb(194, 107, 78);
  // Mud, nether, prismarine and quartz bricks must all be caught before the general "brick" row.
  if (has(name, "mud_brick")) return rgb(89, 70, 55);
  if (has(name, "packed_mud") || name == "mud") return rgb(65, 59, 53);
  if (has(name, "nether_brick")) return rgb(44, 21, 26);
  if (has(name, "prismarine")) return has(name, "dark") ? rgb(52, 92, 85) : rgb(92, 156, 142);
  if (has(name, "quartz")) return rgb(235, 230, 224);
  if (has(name, "purpur")) return rgb(169, 125, 169);
  if (has(name, "brick")) return rgb(150, 75, 55);
  if (has(name, "granite")) return rgb(150, 103, 84);
  if (has(name, "diorite") || has(name, "calcite")) return rgb(185, 185, 187);
  if (has(name, "andesite")) return rgb(132, 134, 133);
  if (has(name, "dripstone")) return rgb(134, 105, 90);
  if (has(name, "end_stone")) return rgb(221, 223, 165);
  // Has to stay above the "stone" row, since "redstone" contains that word.
  if (has(name, "redstone")) return rgb(185, 25, 20);
  if (has(name, "stone")) {
    if (has(name, "mossy")) return rgb(105, 122, 95);
    if (has(name, "smooth")) return rgb(150, 150, 152);
    return rgb(125, 128, 132);
  }
  if (has(name, "gravel")) return rgb(136, 130, 128);
  if (has(name, "obsidian")) return rgb(22, 16, 32);
  if (has(name, "bedrock")) return rgb(52, 52, 52);
  if (has(name, "netherrack")) return rgb(112, 36, 36);
  // Soul sand and red sand come before "sand", which would otherwise take both.
  if (has(name, "soul_sand") || has(name, "soul_soil")) return rgb(77, 58, 46);
  if (has(name, "red_sand")) return rgb(192, 104, 38);
  if (has(name, "sand")) return rgb(225, 212, 162);
  if (has(name, "farmland")) return rgb(80, 52, 28);
  if (has(name, "dirt_path") || has(name, "path")) return rgb(158, 124, 76);
  if (has(name, "podzol")) return rgb(92, 65, 30);
  if (has(name, "mycelium")) return rgb(112, 100, 106);
  if (has(name, "dirt")) return rgb(134, 96, 67);
  if (has(name, "clay")) return rgb(160, 166, 179);
  if (has(name, "moss")) return rgb(90, 130, 50);
  // Table order matters here: "light_gray_wool" also holds "gray_". Running before the glass row
  // makes "blue_stained_glass" blue.
  for (const auto& dye : kDyes) {
    if (has(name, dye.word)) return dye.colour;
  }
  // Dyed terracotta has already returned above, which leaves the plain block for this exact test.
  if (name == "terracotta") return rgb(152, 94, 67);
  // "gold_ore" takes its mineral's colour here, while "coal_ore" matches no entry and falls to the
  // ore row's stone grey.
  for (const auto& mineral : kMinerals) {
    if (has(name, mineral.word)) return mineral.colour;
  }
  if (has(name, "pumpkin") || has(name, "jack_o_lantern")) return rgb(210, 115, 25);
  if (has(name, "melon")) return rgb(110, 145, 35);
  if (has(name, "glass")) return rgb(195, 225, 245);
  // Leaves reach this row only when no wood row named their kind, as with "azalea_leaves"; the
  // biome then tints them.
  if (has(name, "leaves") || has(name, "plant") || has(name, "grass") || has(name, "flower") || has(name, "vine")) {
    return foliage(biome_name);
  }
  if (has(name, "log") || has(name, "wood") || has(name, "stem")) return rgb(110, 85, 52);
  if (has(name, "ore")) return rgb(125, 128, 132);
  return ground(biome_name);
}

}  // namespace dravik::core::world
