/*
 * Checks which map colour a block gets from its name, its biome and its height. One table covers
 * exact names, words inside names, water depth, foliage that follows the biome, and the ground
 * colour used when nothing in the name is known. Many names contain several known words, so the
 * expected colours also fix which word wins; changing the order of the rules can break rows that
 * look unrelated. The table is walked in one loop, and a failed row does not stop the others.
 */
#include "core/world/block_colour.hpp"

#include <gtest/gtest.h>

namespace dravik::core::world {
namespace {

TEST(BlockColourTest, RowsApplyInOrder) {
  struct Case {
    // The minecraft: prefix is optional, so "lava" and "minecraft:lava" agree, but another
    // namespace is not dropped: "mod:lava" gets the ground colour of plains. Lava and water must
    // match as whole names. "flowing_lava" in a desert therefore falls through to the desert
    // ground {210, 195, 130}, and "water_cauldron" at height 30 gets the plains ground and no
    // water colour. A bare "minecraft:" leaves an empty name, which also ends at the ground
    // colour.
    std::string_view block;
    // Matters for tinted foliage and for the ground colour, and the two differ: in a desert
    // grass_block gives {160, 150, 65}, while an unknown block gives {210, 195, 130}. An empty
    // biome gives the same ground as plains. Leaves of a named wood keep their own colour, so
    // spruce leaves in a desert and oak leaves in badlands are not tinted, but azalea leaves are.
    // Longer biome names such as old_growth_spruce_taiga, and names from another namespace, still
    // get a colour of their own kind.
    std::string_view biome;
    // Decides the shade of water and bubble columns. The rows sit on both sides of each border: 44
    // is still the darkest shade, 45 to 57 the middle one, and 58 upwards the lightest.
    std::int32_t y;
    MapColour colour;
  };
  // Where names overlap, the more specific one must win. dark_oak_log gives {60, 40, 22}, not the
  // oak colour {162, 130, 78}; light_gray_wool must not end as gray, nor light_blue_wool as blue.
  // deepslate_redstone_ore takes the deepslate colour, though redstone_ore alone is red.
  // orange_terracotta takes the dye's colour, and plain terracotta has its own. red_sand, sand and
  // sandstone give three different colours, the last one shared with cobblestone. When adding a
  // rule, look for longer names that contain its word.
  const Case cases[] = {
      // Equality rows and the prefix.
      {"minecraft:lava", "minecraft:plains", 64, {235, 95, 22}},
      {"lava", "", 64, {235, 95, 22}},
      {"minecraft:flowing_lava", "minecraft:desert", 64, {210, 195, 130}},
      {"minecraft:", "minecraft:plains", 64, {95, 165, 65}},
      {"mod:lava", "minecraft:plains", 64, {95, 165, 65}},
      // Water depth bands.
      {"minecraft:water", "minecraft:ocean", 44, {20, 55, 120}},
      {"minecraft:water", "minecraft:ocean", 45, {32, 85, 160}},
      {"minecraft:water", "minecraft:ocean", 57, {32, 85, 160}},
      {"minecraft:water", "minecraft:ocean", 58, {45, 125, 200}},
      {"minecraft:water", "minecraft:ocean", 62, {45, 125, 200}},
      {"minecraft:bubble_column", "minecraft:ocean", 44, {20, 55, 120}},
      {"minecraft:bubble_column", "minecraft:ocean", 50, {32, 85, 160}},
      {"minecraft:water_cauldron", "minecraft:plains", 30, {95, 165, 65}},
      // Ice, snow and the stones that come before the woods.
      {"minecraft:packed_ice", "", 0, {158, 202, 255}},
      {"minecraft:snow_block", "", 0, {245, 250, 255}},
      {"minecraft:deepslate_redstone_ore", "", 0, {72, 72, 76}},
      {"minecraft:deepslate_diamond_ore", "", 0, {72, 72, 76}},
      {"minecraft:polished_blackstone", "", 0, {42, 38, 44}},
      {"minecraft:basalt", "", 0, {81, 81, 86}},
      {"minecraft:tuff", "", 0, {108, 109, 102}},
      // Woods: leaves and the rest.
      {"minecraft:dark_oak_log", "", 0, {60, 40, 22}},
      {"minecraft:dark_oak_leaves", "", 0, {48, 88, 30}},
      {"minecraft:spruce_leaves", "minecraft:desert", 0, {61, 99, 65}},
      {"minecraft:spruce_planks", "", 0, {78, 54, 32}},
      {"minecraft:birch_log", "", 0, {216, 216, 214}},
      {"minecraft:birch_wood", "", 0, {216, 216, 214}},
      {"minecraft:birch_leaves", "", 0, {110, 157, 71}},
      {"minecraft:birch_planks", "", 0, {196, 176, 118}},
      {"minecraft:jungle_leaves", "", 0, {58, 125, 38}},
      {"minecraft:jungle_log", "", 0, {154, 110, 77}},
      {"minecraft:acacia_leaves", "", 0, {75, 115, 45}},
      {"minecraft:acacia_log", "", 0, {168, 90, 50}},
      {"minecraft:mangrove_leaves", "", 0, {68, 120, 42}},
      {"minecraft:mangrove_roots", "", 0, {117, 52, 45}},
      {"minecraft:cherry_leaves", "", 0, {242, 178, 195}},
      {"minecraft:cherry_log", "", 0, {222, 158, 158}},
      {"minecraft:bamboo_block", "", 0, {192, 175, 79}},
      {"minecraft:crimson_nylium", "", 0, {130, 25, 25}},
      {"minecraft:crimson_stem", "", 0, {101, 38, 54}},
      {"minecraft:warped_nylium", "", 0, {42, 115, 110}},
      {"minecraft:warped_planks", "", 0, {43, 104, 99}},
      {"minecraft:oak_leaves", "minecraft:badlands", 0, {58, 125, 38}},
      {"minecraft:oak_log", "", 0, {162, 130, 78}},
      // Copper, mud, bricks and the stone family.
      {"minecraft:oxidized_copper", "", 0, {82, 163, 134}},
      {"minecraft:weathered_cut_copper", "", 0, {106, 153, 127}},
      {"minecraft:exposed_copper", "", 0, {159, 115, 99}},
      {"minecraft:copper_block", "", 0, {194, 107, 78}},
      {"minecraft:mud_bricks", "", 0, {89, 70, 55}},
      {"minecraft:packed_mud", "", 0, {65, 59, 53}},
      {"minecraft:mud", "", 0, {65, 59, 53}},
      {"minecraft:red_nether_bricks", "", 0, {44, 21, 26}},
      {"minecraft:dark_prismarine", "", 0, {52, 92, 85}},
      {"minecraft:prismarine", "", 0, {92, 156, 142}},
      {"minecraft:quartz_block", "", 0, {235, 230, 224}},
      {"minecraft:purpur_block", "", 0, {169, 125, 169}},
      {"minecraft:bricks", "", 0, {150, 75, 55}},
      {"minecraft:granite", "", 0, {150, 103, 84}},
      {"minecraft:calcite", "", 0, {185, 185, 187}},
      {"minecraft:diorite", "", 0, {185, 185, 187}},
      {"minecraft:andesite", "", 0, {132, 134, 133}},
      {"minecraft:dripstone_block", "", 0, {134, 105, 90}},
      {"minecraft:end_stone", "", 0, {221, 223, 165}},
      {"minecraft:redstone_ore", "", 0, {185, 25, 20}},
      {"minecraft:mossy_cobblestone", "", 0, {105, 122, 95}},
      {"minecraft:smooth_sandstone", "", 0, {150, 150, 152}},
      {"minecraft:sandstone", "", 0, {125, 128, 132}},
      {"minecraft:cobblestone", "", 0, {125, 128, 132}},
      // Loose ground.
      {"minecraft:gravel", "", 0, {136, 130, 128}},
      {"minecraft:obsidian", "", 0, {22, 16, 32}},
      {"minecraft:bedrock", "", 0, {52, 52, 52}},
      {"minecraft:netherrack", "", 0, {112, 36, 36}},
      {"minecraft:soul_soil", "", 0, {77, 58, 46}},
      {"minecraft:red_sand", "", 0, {192, 104, 38}},
      {"minecraft:sand", "", 0, {225, 212, 162}},
      {"minecraft:farmland", "", 0, {80, 52, 28}},
      {"minecraft:grass_path", "", 0, {158, 124, 76}},
      {"minecraft:podzol", "", 0, {92, 65, 30}},
      {"minecraft:mycelium", "", 0, {112, 100, 106}},
      {"minecraft:coarse_dirt", "", 0, {134, 96, 67}},
      {"minecraft:clay", "", 0, {160, 166, 179}},
      {"minecraft:moss_block", "", 0, {90, 130, 50}},
      // Dyes, in their order.
      {"minecraft:white_stained_glass", "", 0, {235, 235, 235}},
      {"minecraft:light_gray_wool", "", 0, {145, 145, 145}},
      {"minecraft:gray_wool", "", 0, {70, 75, 80}},
      {"minecraft:black_wool", "", 0, {25, 25, 30}},
      {"minecraft:brown_mushroom", "", 0, {105, 65, 38}},
      {"minecraft:red_mushroom_block", "", 0, {165, 38, 35}},
      {"minecraft:orange_terracotta", "", 0, {225, 115, 25}},
      {"minecraft:yellow_wool", "", 0, {230, 200, 45}},
      {"minecraft:lime_wool", "", 0, {115, 190, 35}},
      {"minecraft:green_wool", "", 0, {85, 115, 30}},
      {"minecraft:cyan_wool", "", 0, {22, 125, 135}},
      {"minecraft:light_blue_wool", "", 0, {95, 170, 225}},
      {"minecraft:blue_wool", "", 0, {45, 60, 160}},
      {"minecraft:purple_wool", "", 0, {120, 45, 160}},
      {"minecraft:magenta_wool", "", 0, {185, 65, 170}},
      {"minecraft:pink_wool", "", 0, {235, 140, 170}},
      {"minecraft:terracotta", "", 0, {152, 94, 67}},
      // Minerals and crops.
      {"minecraft:gold_block", "", 0, {245, 205, 55}},
      {"minecraft:iron_block", "", 0, {215, 215, 215}},
      {"minecraft:diamond_block", "", 0, {95, 225, 220}},
      {"minecraft:emerald_ore", "", 0, {45, 195, 95}},
      {"minecraft:lapis_block", "", 0, {35, 75, 160}},
      {"minecraft:amethyst_block", "", 0, {140, 95, 205}},
      {"minecraft:netherite_block", "", 0, {65, 58, 62}},
      {"minecraft:hay_block", "", 0, {175, 140, 25}},
      {"minecraft:wet_sponge", "", 0, {195, 190, 65}},
      {"minecraft:jack_o_lantern", "", 0, {210, 115, 25}},
      {"minecraft:melon", "", 0, {110, 145, 35}},
      {"minecraft:glass", "", 0, {195, 225, 245}},
      // Foliage tinted by biome.
      {"minecraft:grass_block", "minecraft:plains", 64, {58, 125, 38}},
      {"minecraft:grass_block", "minecraft:badlands", 64, {160, 150, 65}},
      {"minecraft:grass_block", "minecraft:desert", 64, {160, 150, 65}},
      {"minecraft:grass_block", "minecraft:swamp", 64, {85, 98, 42}},
      {"minecraft:grass_block", "minecraft:old_growth_spruce_taiga", 64, {61, 99, 65}},
      {"minecraft:azalea_leaves", "minecraft:swamp", 64, {85, 98, 42}},
      {"minecraft:azalea_leaves", "minecraft:plains", 64, {58, 125, 38}},
      // Wood by its word, ores, and the ground of the biome.
      {"minecraft:mushroom_stem", "", 0, {110, 85, 52}},
      {"minecraft:coal_ore", "", 0, {125, 128, 132}},
      {"modid:strange_block", "minecraft:desert", 0, {210, 195, 130}},
      {"modid:strange_block", "minecraft:swamp", 0, {96, 110, 52}},
      {"modid:strange_block", "minecraft:snowy_taiga", 0, {75, 115, 75}},
      {"modid:strange_block", "mod:windswept_highlands", 0, {112, 178, 76}},
      {"modid:strange_block", "minecraft:birch_forest", 0, {78, 145, 52}},
      {"modid:strange_block", "minecraft:plains", 0, {95, 165, 65}},
      {"modid:strange_block", "", 0, {95, 165, 65}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the message repeats all three inputs to show which one failed.
    const MapColour got = block_map_colour(c.block, c.biome, c.y);
    // The braces turn each channel into an int; an 8-bit channel streamed directly would print as
    // a character and not as a number.
    EXPECT_EQ(got, c.colour) << c.block << " in '" << c.biome << "' at " << c.y << ": got " << int{got.red} << ","
                             << int{got.green} << "," << int{got.blue};
  }
}

}  // namespace
}  // namespace dravik::core::world
