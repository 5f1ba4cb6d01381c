// level.dat files: read from a file without crashing or inflating past the
// cap; an accepted summary shows only version text and never fails the
// downgrade check.

#include <zlib.h>

#include <string>
#include <vector>

#include "core/model/version_text.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/level_dat.hpp"
#include "fuzz/memfd_input.hpp"

namespace world = dravik::core::world;
using dravik::fuzz::check;

namespace {

// Mutated gzip rarely passes its checksum, so each input is also read as the
// plain NBT inside a freshly made gzip image.
std::vector<std::uint8_t> gzip_of(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  check(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate starts");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(size)));
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate fits its bound");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void check_summary(const std::uint8_t* data, std::size_t size) {
  const auto fd = dravik::fuzz::memfd_with(data, size);
  const auto summary = world::read_level_dat_summary("/proc/self/fd/" + std::to_string(fd.get()));
  if (!summary) return;
  if (summary->minecraft_version) {
    check(dravik::core::model::is_version_text(*summary->minecraft_version), "a shown release is version text");
  }
  if (summary->data_version) {
    const auto warning = world::check_version_downgrade(*summary->data_version, "1.12.2");
    check(warning.has_value() == (*summary->data_version > 1343), "a newer world warns against the oldest release");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_summary(data, size);
  const auto packed = gzip_of(data, size);
  check_summary(packed.data(), packed.size());
  return 0;
}
