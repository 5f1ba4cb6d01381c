/*
 * Locates zip fixtures and rebuilds the 22,000-byte text they are compared with.
 */
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dravik::core::archive::testing {

inline std::filesystem::path zip_fixture(std::string_view name) {
  return std::filesystem::path(DRAVIK_FIXTURES_DIR) / "zip" / name;
}

// The text of data/lines.txt in the per-method fixtures.
inline std::string fixture_lines() {
  std::string out;
  // Numbers are zero-padded, so a line is 55 bytes and 400 make 22,000.
  for (int i = 0; i < 400; ++i) out += fmt::format("line {:04d}: the quick brown fox jumps over the lazy dog\n", i);
  return out;
}

}  // namespace dravik::core::archive::testing
