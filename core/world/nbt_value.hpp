/*
 * Defines the in-memory form of NBT that the reader builds and the writer consumes, together with
 * the error type both return. An NbtValue holds one of twelve alternatives, and lists and
 * compounds contain further values, so a document is a tree that owns all its parts. The order of
 * the alternatives is tied to the nbt_tag constants, and the NbtError factories pair each kind
 * with the field it uses.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace dravik::core::world {

// Declared ahead because lists and compounds hold the very type that contains them.
struct NbtValue;

// Compound names hash with a seed drawn once per process, so names chosen by
// a file's author cannot be made to collide on purpose.
struct NbtNameHash {
  using is_transparent = void;
  // Taking a view, with is_transparent above and std::equal_to<> in the map, allows lookups
  // without building a std::string.
  std::size_t operator()(std::string_view name) const;
};

struct NbtFloat {
  std::uint32_t bits = 0;
  friend bool operator==(const NbtFloat&, const NbtFloat&) = default;
};

struct NbtDouble {
  std::uint64_t bits = 0;
  friend bool operator==(const NbtDouble&, const NbtDouble&) = default;
};

using NbtByteArray = std::vector<std::uint8_t>;
using NbtList = std::vector<NbtValue>;
using NbtCompound = std::unordered_map<std::string, NbtValue, NbtNameHash, std::equal_to<>>;
using NbtIntArray = std::vector<std::int32_t>;
using NbtLongArray = std::vector<std::int64_t>;

// One NBT value; the alternative's index is the wire tag id minus one.
struct NbtValue {
  using Variant = std::variant<std::int8_t, std::int16_t, std::int32_t, std::int64_t, NbtFloat, NbtDouble,
                               NbtByteArray, std::string, NbtList, NbtCompound, NbtIntArray, NbtLongArray>;
  Variant v;

  // NbtList is the ninth alternative, index 8, which gives 9, kList. Reordering Variant would
  // change what is written to files.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(v.index() + 1); }
  friend bool operator==(const NbtValue&, const NbtValue&) = default;
};

namespace nbt_tag {
// Ends a compound and stands as element tag of an empty list; no alternative of NbtValue has it.
inline constexpr std::uint8_t kEnd = 0;
inline constexpr std::uint8_t kByte = 1;
inline constexpr std::uint8_t kShort = 2;
inline constexpr std::uint8_t kInt = 3;
inline constexpr std::uint8_t kLong = 4;
inline constexpr std::uint8_t kFloat = 5;
inline constexpr std::uint8_t kDouble = 6;
inline constexpr std::uint8_t kByteArray = 7;
inline constexpr std::uint8_t kString = 8;
inline constexpr std::uint8_t kList = 9;
inline constexpr std::uint8_t kCompound = 10;
inline constexpr std::uint8_t kIntArray = 11;
inline constexpr std::uint8_t kLongArray = 12;
}  // namespace nbt_tag

inline constexpr std::string_view kNbtNameTooLong = "Tag name too long";
inline constexpr std::string_view kNbtStringTooLong = "String too long";
inline constexpr std::string_view kNbtArrayTooLong = "Array too long";
inline constexpr std::string_view kNbtMixedList = "List elements differ in type";
// Spells out the value of kNbtMaxDepth, so the two must change together.
inline constexpr std::string_view kNbtTooDeep = "Nesting deeper than 512 levels";

// Every reader and writer failure of the NBT codec and the world readers built on it.
struct NbtError {
  enum class Kind { Io, Decompress, UnexpectedEnd, UnknownTag, Invalid, TooLarge };
  // Decides which field below is meaningful; the others keep their defaults.
  Kind kind = Kind::UnexpectedEnd;
  std::error_code io;       // Io
  std::string text;         // Decompress, Invalid
  std::uint8_t tag = 0;     // UnknownTag
  std::int64_t count = 0;   // TooLarge

  static NbtError io_error(std::error_code ec) { return with(Kind::Io, [&](NbtError& e) { e.io = ec; }); }
  static NbtError decompress(std::string text) {
    return with(Kind::Decompress, [&](NbtError& e) { e.text = std::move(text); });
  }
  static NbtError unexpected_end() { return with(Kind::UnexpectedEnd, [](NbtError&) {}); }
  static NbtError unknown_tag(std::uint8_t tag) { return with(Kind::UnknownTag, [&](NbtError& e) { e.tag = tag; }); }
  static NbtError invalid(std::string text) {
    return with(Kind::Invalid, [&](NbtError& e) { e.text = std::move(text); });
  }
  static NbtError too_large(std::int64_t count) {
    return with(Kind::TooLarge, [&](NbtError& e) { e.count = count; });
  }

  // A one-line description for logs.
  std::string describe() const;

 private:
  // Starts from a default error, sets the kind and lets `fill` write the one field that belongs to
  // it.
  template <typename Fill>
  static NbtError with(Kind kind, Fill fill) {
    NbtError error;
    error.kind = kind;
    fill(error);
    return error;
  }
};

}  // namespace dravik::core::world
