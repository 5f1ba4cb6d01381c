// A region tile's render time next to only reading and inflating the same
// region's chunks, for the real region file of each game version that has
// block palettes. The last line is "render/inflate ratio: <x.xx>" for scripts.
//
// Usage: map_tile_render_bench [real-fixtures-folder] [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/world/region_file.hpp"
#include "core/world/region_tile.hpp"

namespace {

namespace fs = std::filesystem;
namespace world = dravik::core::world;
using Clock = std::chrono::steady_clock;

// Times, for each listed version, rendering one region into a tile and merely reading that
// region's chunks, then prints both medians and their ratio. main finds a region file through
// find_region and hands two lambdas to median_pair, which alternates them. Versions without a
// region file are reported and skipped; the run fails only if nothing could be measured.
constexpr const char* kVersions[] = {"1.13.2", "1.14.4", "1.16", "1.17.1", "1.18.2", "1.19.4", "1.20.6", "1.21.1"};

struct Region {
  fs::path file;
  int rx = 0;
  int rz = 0;
};

// Takes the first match in directory order, which is unspecified, so a folder should hold one
// region file. For r.-1.0.mca it sets rx = -1 and rz = 0. A missing folder sets the error code and
// gives an empty loop, hence false rather than an exception.
bool find_region(const fs::path& folder, Region& region) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".mca") continue;
    if (std::sscanf(entry.path().filename().c_str(), "r.%d.%d.mca", &region.rx, &region.rz) != 2) continue;
    region.file = entry.path();
    return true;
  }
  return false;
}

double ms_of(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

// Needs at least one time. An even count gives the upper of the two middle values: 1, 2, 3, 4
// picks index 2, which is 3.
double median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// The two timings of a round run back to back, so that a change in the
// machine's load weighs on both alike.
struct Pair {
  double render = 0;
  double inflate = 0;
};

template <typename Render, typename Inflate>
Pair median_pair(int rounds, Render&& render, Inflate&& inflate) {
  std::vector<double> renders;
  std::vector<double> inflates;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // Inflating goes first, so in the first round it, not the render, pays for a file not yet in
    // the page cache; with several rounds the median discards that outlier.
    inflate();
    inflates.push_back(ms_of(Clock::now() - start));
    start = Clock::now();
    render();
    renders.push_back(ms_of(Clock::now() - start));
  }
  return {median(std::move(renders)), median(std::move(inflates))};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path fixtures = argc > 1 ? fs::path(argv[1]) : fs::path(DRAVIK_WORLD_FIXTURES);
  // atoi gives 0 for text that is no number; raising it to 1 keeps median from indexing an empty
  // vector.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  double total_render = 0;
  double total_inflate = 0;
  int measured = 0;
  std::printf("%-8s %12s %12s %8s %10s\n", "version", "render ms", "inflate ms", "ratio", "png bytes");
  for (const char* version : kVersions) {
    Region region;
    if (!find_region(fixtures / version, region)) {
      std::printf("%-8s missing (run scripts/setup-deps)\n", version);
      continue;
    }
    std::size_t png_bytes = 0;
    const auto render_tile = [&] {
      const auto tile = world::render_region_tile(region.file.parent_path(), region.rx, region.rz);
      png_bytes = tile ? tile->size() : 0;
    };
    const auto inflate_chunks = [&] {
      const int fd = ::open(region.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::size_t bytes = 0;
      for (int x = 0; x < 32; ++x) {
        for (int z = 0; z < 32; ++z) {
          // Chunk coordinates are absolute: in region -1, x = 5 becomes 32 * -1 + 5 = -27.
          auto chunk = world::read_region_chunk(fd, 32 * region.rx + x, 32 * region.rz + z);
          if (chunk && *chunk) bytes += (*chunk)->size();
        }
      }
      ::close(fd);
      if (bytes == 0) std::printf("  (no chunk inflated)\n");
    };
    const auto [render, inflate] = median_pair(rounds, render_tile, inflate_chunks);
    std::printf("%-8s %12.2f %12.2f %8.2f %10zu\n", version, render, inflate, render / inflate, png_bytes);
    total_render += render;
    total_inflate += inflate;
    ++measured;
  }
  // Also keeps the division below from dividing by zero.
  if (measured == 0 || total_inflate <= 0) {
    std::printf("no fixture measured\n");
    return 1;
  }
  std::printf("%-8s %12.2f %12.2f\n", "total", total_render, total_inflate);
  // A ratio of sums, so slow versions weigh more: 10/5 ms and 2/2 ms give 12/7 = 1.71, not the
  // mean of 1.50.
  std::printf("render/inflate ratio: %.2f\n", total_render / total_inflate);
  return 0;
}
