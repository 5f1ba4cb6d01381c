// level.dat files: read from a file without crashing or inflating past the
// cap; an accepted summary shows only version text and never fails the
// downgrade check.

#include <string>

#include "core/model/version_text.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/level_dat.hpp"
#include "fuzz/memfd_input.hpp"

namespace world = dravik::core::world;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fd = dravik::fuzz::memfd_with(data, size);
  const auto summary = world::read_level_dat_summary("/proc/self/fd/" + std::to_string(fd.get()));
  if (!summary) return 0;
  if (summary->minecraft_version) {
    check(dravik::core::model::is_version_text(*summary->minecraft_version), "a shown release is version text");
  }
  if (summary->data_version) {
    const auto warning = world::check_version_downgrade(*summary->data_version, "1.12.2");
    check(warning.has_value() == (*summary->data_version > 1343), "a newer world warns against the oldest release");
  }
  return 0;
}
