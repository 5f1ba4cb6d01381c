#pragma once

// The real region files of each game version under tests/fixtures/world
// (fetched by scripts/setup-deps) and the independent reader's expectations.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::world::testing {

struct RealRegion {
  const char* version;
  bool has_columns;  // block-state palettes exist from 1.13 on
};

inline constexpr RealRegion kRealRegions[] = {
    {"1.8.9", false},  {"1.9", false},    {"1.11.2", false}, {"1.12.2", false}, {"1.13.2", true}, {"1.14.4", true},
    {"1.16", true},    {"1.17.1", true},  {"1.18.2", true},  {"1.19.4", true},  {"1.20.6", true}, {"1.21.1", true},
};

inline std::filesystem::path world_fixtures() { return std::filesystem::path(DRAVIK_FIXTURES_DIR) / "world"; }

inline std::filesystem::path expected_surface_file(std::string_view version) {
  return world_fixtures() / "expected" / (std::string(version) + ".txt");
}

// The region files of one version's folder (one each once fetched).
inline std::vector<std::filesystem::path> real_region_files(std::string_view version) {
  std::vector<std::filesystem::path> regions;
  for (const auto& entry : std::filesystem::directory_iterator(world_fixtures() / "real" / version)) {
    if (entry.path().extension() == ".mca") regions.push_back(entry.path());
  }
  return regions;
}

}  // namespace dravik::core::world::testing
