/*
 * Sorts a mod name into one of four verdicts by searching its lowered form for fixed words. The
 * order of the three searches is the whole logic, and nothing is kept between calls. The returned
 * reason is a view of a constant in static storage, so it stays valid after the call.
 */
#include "core/metadata/terrain_classifier.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/text/case.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kExcluded = "Excluded client/utility mod";
constexpr std::string_view kLibrary = "Required runtime library for worldgen";
constexpr std::string_view kWorldgen = "Matches worldgen/biome pattern";
constexpr std::string_view kOther = "Unmatched or general mod";

// Words must be lower case, as the name is lowered and they are not. The count must equal the
// number of words: a larger one leaves empty views at the end, and an empty word is found in every
// name.
constexpr std::array<std::string_view, 23> kExcludedWords = {
    "jei",       "rei",         "emi",          "sodium",        "rubidium",    "embeddium",
    "iris",      "oculus",      "ferritecore",  "lazydfu",       "modmenu",     "appleskin",
    "journeymap", "xaeros",     "voicechat",    "soundphysics",  "dynamiclights", "controlling",
    "smoothboot", "entityculling", "krypton",   "spark",         "chunky"};
constexpr std::array<std::string_view, 13> kLibraryWords = {
    "fabric-api", "fabric_api", "cloth-config", "cloth_config", "architectury", "forgeconfigapiport", "citadel",
    "geckolib",   "patchouli",  "puzzleslib",   "resourcefullib", "glsl",      "terrablender"};
constexpr std::array<std::string_view, 26> kWorldgenWords = {
    "terralith", "biomesoplenty", "biomes_o_plenty", "bop",        "tectonic",   "geophilic",
    "williamwythers", "traverse", "continents",     "cavesandcliffs", "wythers", "oh_the_biomes",
    "otbyg",     "promenade",     "amplified",      "structory",  "yungs",      "dungeons_and_taverns",
    "regions_unexplored", "incendium", "nullscape", "lithostitched", "worldgen", "biome",
    "terrain",   "generator"};

template <std::size_t N>
bool contains_any(const std::string& name, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words, [&name](std::string_view word) { return name.find(word) != std::string::npos; });
}

}  // namespace

TerrainModVerdict classify_terrain_mod(std::string_view name) {
  const std::string lowered = text::to_lower(name);
  // Only this check can overrule a later match: "Terrain Controlling" is refused for "controlling"
  // although "terrain" is in the third list. The order of the next two changes just the reason.
  if (contains_any(lowered, kExcludedWords)) return {false, kExcluded};
  if (contains_any(lowered, kLibraryWords)) return {true, kLibrary};
  if (contains_any(lowered, kWorldgenWords)) return {true, kWorldgen};
  return {false, kOther};
}

}  // namespace dravik::core::metadata
