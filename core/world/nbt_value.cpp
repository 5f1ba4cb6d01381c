/*
 * Supplies the seeded name hash that NbtCompound uses and the log text for each kind of NbtError.
 */
#include "core/world/nbt_value.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/crypto/murmur3.hpp"
#include "core/util/random.hpp"

namespace dravik::core::world {
namespace {

std::uint32_t process_seed() {
  // A function-local static is initialised once, even with several threads. The seed must not
  // change later, or names already stored in a compound could no longer be found.
  static const std::uint32_t seed = [] {
    std::array<std::uint8_t, 4> bytes{};
    // Without randomness the map still works, only without the seed's protection.
    (void)util::fill_random(bytes);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
  }();
  return seed;
}

}  // namespace

std::size_t NbtNameHash::operator()(std::string_view name) const {
  return crypto::murmur3_32(name, process_seed());
}

std::string NbtError::describe() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", io.message());
    case Kind::Decompress:
      return fmt::format("Decompression failed: {}", text);
    case Kind::UnexpectedEnd:
      return "Unexpected end of NBT data";
    case Kind::UnknownTag:
      return fmt::format("Unknown NBT tag {}", tag);
    case Kind::Invalid:
      return fmt::format("Invalid NBT: {}", text);
    case Kind::TooLarge:
      return fmt::format("NBT value too large: {}", count);
  }
  // Reached only if kind holds a value outside the enum, as the switch returns for each named one.
  return "NBT error";
}

}  // namespace dravik::core::world
