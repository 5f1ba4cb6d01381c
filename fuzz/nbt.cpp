// NBT files: read without crashing or allocating past what the input can
// hold; what is accepted writes back and reads again equal; the quick check
// the map scan trusts accepts exactly what the reader accepts.

#include <span>
#include <vector>

#include "core/world/nbt_check.hpp"
#include "core/world/nbt_reader.hpp"
#include "core/world/nbt_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace world = dravik::core::world;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = world::nbt_read_root(std::span(data, size));
  check(world::nbt_check_root(std::span(data, size)).has_value() == root.has_value(),
        "the check accepts exactly what the reader accepts");
  if (!root) return 0;
  std::vector<std::uint8_t> image{world::nbt_tag::kCompound, 0, 0};
  const auto written = world::nbt_write_compound(*root, image);
  check(written.has_value(), "an accepted tree writes back");
  auto again = world::nbt_read_root(image);
  check(again.has_value() && *again == *root, "a written tree reads back equal");
  return 0;
}
