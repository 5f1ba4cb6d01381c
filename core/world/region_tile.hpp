#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dravik::core::world {

inline constexpr int kRegionTileSide = 512;

// The PNG of region (rx, rz) at one block per pixel, or nothing when the
// region file is missing, not a regular file, or yields no column. The file
// is opened once, never through a link that leads out of `region_dir` and
// never as a FIFO or device, and all its chunks are read from that descriptor.
std::optional<std::string> render_region_tile(const std::filesystem::path& region_dir, std::int32_t rx,
                                              std::int32_t rz);

// The same from an open region file (the caller keeps the descriptor).
std::optional<std::string> render_region_tile(int region_fd, std::int32_t rx, std::int32_t rz);

}  // namespace dravik::core::world
