#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// Where one member of a compound starts: its tag and the offset of its payload.
struct NbtSpot {
  std::uint8_t tag = nbt_tag::kEnd;
  std::size_t at = 0;
  explicit operator bool() const { return tag != nbt_tag::kEnd; }
};

// Members a check notes on its way: of each name in `names`, the last member
// of the root compound by that name (a read keeps the last of a duplicate);
// and of the last compound member named `inner`, its members named in
// `inner_names`. `found` and `inner_found` have one spot per name.
struct NbtRootWatch {
  std::span<const std::string_view> names;
  std::span<NbtSpot> found;
  std::string_view inner;
  std::span<const std::string_view> inner_names;
  std::span<NbtSpot> inner_found;
};

// Walks an uncompressed NBT document once, storing nothing, and accepts
// exactly what nbt_read_root accepts: a reader that then needs a few fields
// can walk the checked bytes without bounds checks. A refusal carries the
// reader's own error.
std::expected<void, NbtError> nbt_check_root(std::span<const std::uint8_t> bytes, const NbtRootWatch& watch = {});

}  // namespace dravik::core::world
