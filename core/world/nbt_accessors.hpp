#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

// Typed reads of one entry of a value that should be a compound: absent when
// it is not one, the name is missing or the entry's variant does not fit.

// The entry itself; null when absent.
const NbtValue* nbt_entry(const NbtValue& value, std::string_view name);
// Byte, Short and Int; a Long only when it fits in 32 bits.
std::optional<std::int32_t> nbt_get_int(const NbtValue& value, std::string_view name);
// Byte, Short, Int and Long.
std::optional<std::int64_t> nbt_get_long(const NbtValue& value, std::string_view name);
// Only a String.
std::optional<std::string> nbt_get_string(const NbtValue& value, std::string_view name);
// A Byte or an Int, true when non-zero.
std::optional<bool> nbt_get_bool(const NbtValue& value, std::string_view name);

}  // namespace dravik::core::world
