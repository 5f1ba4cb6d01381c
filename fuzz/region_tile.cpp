// Region tiles: the input is a region file (held in a memfd), or, when its
// first byte is odd, the stored NBT of chunk (0, 0) of a region made around
// it, so that mutations reach the surface scan and the painting as well as
// the container. Either way the render gives a 512 x 512 opaque PNG or none.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/image/png_codec.hpp"
#include "core/world/region_file.hpp"
#include "core/world/region_tile.hpp"
#include "fuzz/memfd_input.hpp"

namespace world = dravik::core::world;
namespace image = dravik::core::image;
using dravik::fuzz::check;

namespace {

// Location entry 0 -> sector 2, one record of `nbt` stored uncompressed (type 3).
std::vector<std::uint8_t> region_around(const std::uint8_t* nbt, std::size_t size) {
  const std::size_t record = size + 5;
  const std::size_t sectors = (record + world::kRegionSectorBytes - 1) / world::kRegionSectorBytes;
  std::vector<std::uint8_t> file(2 * world::kRegionSectorBytes, 0);
  file[2] = 2;
  file[3] = static_cast<std::uint8_t>(sectors > 255 ? 255 : sectors);
  const auto length = static_cast<std::uint32_t>(size + 1);
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(length >> shift));
  file.push_back(3);
  file.insert(file.end(), nbt, nbt + size);
  return file;
}

void check_tile(const std::uint8_t* data, std::size_t size) {
  const auto fd = dravik::fuzz::memfd_with(data, size);
  const auto tile = world::render_region_tile(fd.get(), 0, 0);
  if (!tile) return;
  const auto raster = image::decode_png(*tile);
  check(raster.has_value(), "a tile is a PNG");
  check(raster->width == world::kRegionTileSide && raster->height == world::kRegionTileSide, "a tile is 512 x 512");
  check(raster->channels == 4 && raster->bit_depth == 8, "a tile is 8-bit RGBA");
  for (std::size_t i = 3; i < raster->samples.size(); i += 4) check(raster->samples[i] == 255, "a tile is opaque");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    check_tile(data + 1, size - 1);
  } else {
    const auto file = region_around(data + 1, size - 1);
    check_tile(file.data(), file.size());
  }
  return 0;
}
