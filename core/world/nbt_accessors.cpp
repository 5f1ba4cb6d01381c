/*
 * Looks up one named entry of a compound and converts it to a plain type, with absence as the only
 * kind of failure. Every getter goes through nbt_entry; the two integer getters share
 * integer_entry, which widens first and leaves narrowing to nbt_get_int.
 */
#include "core/world/nbt_accessors.hpp"

#include <limits>
#include <type_traits>

namespace dravik::core::world {
namespace {

// Byte, Short, Int and Long widened to 64 bits; absent for every other variant.
std::optional<std::int64_t> integer_entry(const NbtValue& value, std::string_view name) {
  const auto* e = nbt_entry(value, name);
  if (e == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        // The variant is matched at compile time, so floating-point entries are never rounded to
        // an integer; they count as absent.
        if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return v;
        } else {
          return std::nullopt;
        }
      },
      e->v);
}

}  // namespace

// The result points into `value` and is good only while that compound lives and keeps the entry.
const NbtValue* nbt_entry(const NbtValue& value, std::string_view name) {
  const auto* compound = std::get_if<NbtCompound>(&value.v);
  if (compound == nullptr) return nullptr;
  const auto found = compound->find(name);
  return found == compound->end() ? nullptr : &found->second;
}

std::optional<std::int32_t> nbt_get_int(const NbtValue& value, std::string_view name) {
  const auto wide = integer_entry(value, name);
  // The range is tested before the cast: 2147483648 comes back absent instead of wrapping to a
  // negative number.
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*wide);
}

std::optional<std::int64_t> nbt_get_long(const NbtValue& value, std::string_view name) {
  return integer_entry(value, name);
}

std::optional<std::string> nbt_get_string(const NbtValue& value, std::string_view name) {
  const auto* e = nbt_entry(value, name);
  if (e == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&e->v)) return *text;
  return std::nullopt;
}

std::optional<bool> nbt_get_bool(const NbtValue& value, std::string_view name) {
  const auto* e = nbt_entry(value, name);
  if (e == nullptr) return std::nullopt;
  // Short and Long entries are not read as booleans, unlike in the integer getters.
  if (const auto* b = std::get_if<std::int8_t>(&e->v)) return *b != 0;
  if (const auto* i = std::get_if<std::int32_t>(&e->v)) return *i != 0;
  return std::nullopt;
}

}  // namespace dravik::core::world
