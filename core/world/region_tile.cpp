#include "core/world/region_tile.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/image/png_codec.hpp"
#include "core/world/chunk_surface.hpp"
#include "core/world/map_pixels.hpp"
#include "core/world/region_file.hpp"

namespace dravik::core::world {
namespace {

constexpr int kChunksPerSide = 32;
constexpr std::uint32_t kNoColumn = std::numeric_limits<std::uint32_t>::max();

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Each distinct text once; cells hold its index.
class Names {
 public:
  std::uint32_t intern(std::string_view text) {
    // Neighbouring columns mostly name the same palette entry, at the same address.
    if (text.data() == last_text_.data() && text.size() == last_text_.size()) return last_;
    last_text_ = text;
    if (!texts_.empty() && texts_[last_] == text) return last_;
    const auto it = index_.find(text);
    if (it != index_.end()) return last_ = it->second;
    last_ = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    index_.emplace(texts_.back(), last_);
    return last_;
  }
  // The scan's texts live only as long as its chunk: forget their address.
  void chunk_done() { last_text_ = {}; }
  const std::string& operator[](std::uint32_t id) const { return texts_[id]; }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>> index_;
  std::uint32_t last_ = 0;
  std::string_view last_text_;
};

// A (block, biome) pair seen in the region and its colour: a region has few
// distinct pairs, and for most blocks the height does not count.
struct Look {
  std::uint32_t block = 0;
  std::uint32_t biome = 0;
  bool fixed = true;
  // When fixed, the colour under each shading step (-5 to 5).
  std::array<MapColour, 2 * kShadeSteps + 1> shaded{};
};

// The region's columns, one cell per block of the 512 x 512 area.
struct TileGrid {
  struct Cell {
    std::int32_t y = 0;
    std::uint32_t look = kNoColumn;
  };
  std::vector<Cell> cells = std::vector<Cell>(std::size_t{kRegionTileSide} * kRegionTileSide);
  Names blocks;
  Names biomes;
  std::vector<Look> looks;
  bool empty = true;

  Cell& at(int column, int row) { return cells[static_cast<std::size_t>(row) * kRegionTileSide + column]; }

  std::uint32_t look_of(std::uint32_t block, std::uint32_t biome) {
    const std::uint64_t key = (std::uint64_t{block} << 32) | biome;
    if (key == last_key_) return last_look_;
    auto [it, added] = look_index_.try_emplace(key, static_cast<std::uint32_t>(looks.size()));
    if (added) {
      // Two samples at the height extremes tell whether the height counts (water does).
      const MapColour low = block_map_colour(blocks[block], biomes[biome], std::numeric_limits<std::int32_t>::min());
      const MapColour high = block_map_colour(blocks[block], biomes[biome], std::numeric_limits<std::int32_t>::max());
      Look look{block, biome, low == high};
      for (int step = -kShadeSteps; step <= kShadeSteps; ++step) {
        look.shaded[static_cast<std::size_t>(step + kShadeSteps)] = step == 0 ? low : shade(low, shade_factor(step));
      }
      looks.push_back(look);
    }
    last_key_ = key;
    return last_look_ = it->second;
  }

  // The cell's colour shaded by `step` (the clamped height step to its
  // north-west neighbour).
  MapColour colour(const Cell& cell, int step) const {
    const Look& look = looks[cell.look];
    if (look.fixed) return look.shaded[static_cast<std::size_t>(step + kShadeSteps)];
    const MapColour base = block_map_colour(blocks[look.block], biomes[look.biome], cell.y);
    return step == 0 ? base : shade(base, shade_factor(step));
  }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> look_index_;
  std::uint64_t last_key_ = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t last_look_ = 0;
};

// Puts each scanned column into its cell of the region's grid.
class GridSink final : public SurfaceSink {
 public:
  GridSink(TileGrid& grid, std::int32_t rx, std::int32_t rz)
      : grid_(grid),
        x0_(static_cast<std::uint32_t>(rx) * kRegionTileSide),
        z0_(static_cast<std::uint32_t>(rz) * kRegionTileSide) {}

  void column(std::int32_t x, std::int32_t z, std::string_view block_name, std::string_view biome,
              std::int32_t y) override {
    // Offsets in wrapping arithmetic, as the chunk coordinates were formed.
    const std::uint32_t column = static_cast<std::uint32_t>(x) - x0_;
    const std::uint32_t row = static_cast<std::uint32_t>(z) - z0_;
    if (column >= kRegionTileSide || row >= kRegionTileSide) return;
    auto& cell = grid_.at(static_cast<int>(column), static_cast<int>(row));
    cell.y = y;
    cell.look = grid_.look_of(grid_.blocks.intern(block_name), grid_.biomes.intern(biome));
    grid_.empty = false;
  }

 private:
  TileGrid& grid_;
  std::uint32_t x0_;
  std::uint32_t z0_;
};

void read_columns(int region_fd, std::int32_t rx, std::int32_t rz, TileGrid& grid) {
  GridSink sink(grid, rx, rz);
  for (int local_x = 0; local_x < kChunksPerSide; ++local_x) {
    for (int local_z = 0; local_z < kChunksPerSide; ++local_z) {
      const auto chunk_x = static_cast<std::int32_t>(std::int64_t{kChunksPerSide} * rx + local_x);
      const auto chunk_z = static_cast<std::int32_t>(std::int64_t{kChunksPerSide} * rz + local_z);
      auto chunk = read_region_chunk(region_fd, chunk_x, chunk_z);
      if (!chunk || !*chunk) continue;
      (void)scan_chunk_surface(**chunk, chunk_x, chunk_z, sink);
      grid.blocks.chunk_done();
      grid.biomes.chunk_done();
    }
  }
}

// One row of the empty map: background with a grid line every 16 blocks;
// `grid_line` makes it a grid row throughout.
std::vector<std::uint8_t> empty_row(bool grid_line) {
  std::vector<std::uint8_t> row(std::size_t{kRegionTileSide} * 4);
  for (int column = 0; column < kRegionTileSide; ++column) {
    put_pixel(row.data() + 4 * column, (grid_line || column % 16 == 0) ? kGridColour : kBackgroundColour);
  }
  return row;
}

std::string paint(TileGrid& grid, std::int32_t rx, std::int32_t rz) {
  const std::size_t row_bytes = std::size_t{kRegionTileSide} * 4;
  image::Raster raster{kRegionTileSide, kRegionTileSide, 4, 8,
                       std::vector<std::uint8_t>(row_bytes * kRegionTileSide)};
  const std::int64_t x0 = std::int64_t{kRegionTileSide} * rx;
  const std::int64_t z0 = std::int64_t{kRegionTileSide} * rz;
  const auto plain_row = empty_row(false);
  const auto grid_row = empty_row(true);
  for (int row = 0; row < kRegionTileSide; ++row) {
    // Each row starts as the empty map; the columns found paint over it.
    std::uint8_t* pixel = raster.samples.data() + row_bytes * static_cast<std::size_t>(row);
    std::memcpy(pixel, (row % 16 == 0 ? grid_row : plain_row).data(), row_bytes);
    for (int column = 0; column < kRegionTileSide; ++column, pixel += 4) {
      const auto& cell = grid.at(column, row);
      if (cell.look == kNoColumn) continue;
      if (is_origin_marker(x0 + column, z0 + row)) {
        put_pixel(pixel, kOriginMarkerColour);
        continue;
      }
      // The north-west neighbour counts only inside this region: the first
      // row and column stay unshaded.
      int step = 0;
      if (row > 0 && column > 0) {
        const auto& neighbour = grid.at(column - 1, row - 1);
        if (neighbour.look != kNoColumn) step = shade_step(std::int64_t{cell.y} - neighbour.y);
      }
      put_pixel(pixel, grid.colour(cell, step));
    }
  }
  auto png = image::encode_png(raster, image::PngCompression::Fast);
  return png ? std::move(*png) : std::string();
}

}  // namespace

std::optional<std::string> render_region_tile(const std::filesystem::path& region_dir, std::int32_t rx,
                                              std::int32_t rz) {
  auto file = fs::open_beneath_for_reading(region_dir, fmt::format("r.{}.{}.mca", rx, rz));
  if (!file) return std::nullopt;
  return render_region_tile(file->get(), rx, rz);
}

std::optional<std::string> render_region_tile(int region_fd, std::int32_t rx, std::int32_t rz) {
  struct stat info {};
  if (::fstat(region_fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  TileGrid grid;
  read_columns(region_fd, rx, rz, grid);
  if (grid.empty) return std::nullopt;
  return paint(grid, rx, rz);
}

}  // namespace dravik::core::world
