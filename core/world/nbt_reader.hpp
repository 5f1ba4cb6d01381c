#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/world/nbt_value.hpp"

namespace dravik::core::world {

inline constexpr std::uint32_t kNbtMaxByteArray = 64U * 1024 * 1024;
inline constexpr std::int32_t kNbtMaxListCount = 1'000'000;
// Lists and compounds nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kNbtMaxDepth = 512;

// Which named members of compounds a read keeps. The others are checked just
// as strictly (the read fails exactly where a full one would) but not stored,
// so a reader that wants a few fields of a large document pays for those only.
using NbtKeepName = bool (*)(std::string_view name);

// A read position in a buffer the caller keeps alive; not reused after a failure.
struct NbtCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  int depth = 0;
  NbtKeepName keep = nullptr;  // nullptr keeps everything

  std::size_t remaining() const { return bytes.size() - pos; }
};

// The root compound of an uncompressed NBT file; its name is discarded and
// bytes after it are ignored.
std::expected<NbtCompound, NbtError> nbt_read_root(std::span<const std::uint8_t> bytes, NbtKeepName keep = nullptr);

// The fewest bytes one payload of `tag` takes on the wire: a declared count is
// checked against the bytes that remain before anything is reserved for it.
std::size_t nbt_min_payload_size(std::uint8_t tag);
// Empty when `bytes` is well-formed UTF-8, else where it is not.
std::string nbt_utf8_error(std::string_view bytes);

std::expected<NbtCompound, NbtError> nbt_read_compound(NbtCursor& cursor);
std::expected<NbtValue, NbtError> nbt_read_payload(std::uint8_t tag, NbtCursor& cursor);
std::expected<std::string, NbtError> nbt_read_string(NbtCursor& cursor);

}  // namespace dravik::core::world
