// Region files: the first two bytes pick a chunk, the rest is the file (held
// in memory behind a descriptor). Reading and scanning must neither crash nor
// allocate past the chunk cap, and every column found lies in its chunk.

#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>

#include "core/world/chunk_surface.hpp"
#include "core/world/region_file.hpp"
#include "fuzz/fuzz_check.hpp"

namespace world = dravik::core::world;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int index = ((data[0] << 8) | data[1]) & 1023;
  const std::int32_t chunk_x = index % 32;
  const std::int32_t chunk_z = index / 32 - 32;  // negative coordinates too
  const int fd = ::memfd_create("region", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const std::span<const std::uint8_t> file(data + 2, size - 2);
  std::size_t done = 0;
  while (done < file.size()) {
    const ssize_t wrote = ::write(fd, file.data() + done, file.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  const auto chunk = world::read_region_chunk("/proc/self/fd/" + std::to_string(fd), chunk_x, chunk_z);
  ::close(fd);
  if (!chunk || !*chunk) return 0;
  check((*chunk)->size() <= world::kRegionMaxChunkBytes, "a chunk stays within the cap");
  world::SurfaceMap map;
  if (!world::parse_chunk_surface(**chunk, chunk_x, chunk_z, map)) return 0;
  check(map.columns.size() <= 256, "a chunk adds at most 256 columns");
  for (const auto& [key, column] : map.columns) {
    check(column.x >= 16 * chunk_x && column.x < 16 * chunk_x + 16 && column.z >= 16 * chunk_z &&
              column.z < 16 * chunk_z + 16,
          "a column lies in its chunk");
  }
  return 0;
}
