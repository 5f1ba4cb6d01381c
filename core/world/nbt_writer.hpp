#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

inline constexpr std::size_t kNbtMaxStringBytes = 65535;

// Writers append to `out`; after a failure the partly filled buffer is the
// caller's to discard. Names and Strings over 65,535 bytes, arrays and lists
// over 2^31-1 elements and lists of mixed variants are refused with Invalid.
std::expected<void, NbtError> nbt_write_compound(const NbtCompound& compound, std::vector<std::uint8_t>& out);
std::expected<void, NbtError> nbt_write_payload(const NbtValue& value, std::vector<std::uint8_t>& out);

// The file image of `root`: tag 10, an empty name and the compound, gzip-compressed
// at level 6 with no file name and a zero modification time.
std::expected<std::vector<std::uint8_t>, NbtError> nbt_encode_gzip(const NbtCompound& root);

}  // namespace dravik::core::world
