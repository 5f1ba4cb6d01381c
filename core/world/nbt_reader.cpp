/*
 * Decodes big-endian NBT bytes into NbtValue trees by recursive descent over one shared NbtCursor.
 * nbt_read_root checks the leading tag, steps over the root name and hands over to
 * nbt_read_compound, which takes tag, name and payload in turn; nbt_read_payload picks the reader
 * for a tag, and lists and compounds recurse through nested, which counts depth. Members that
 * cursor.keep turns down go through the skip_ functions, which make the same checks and move the
 * cursor alike but build nothing, so a check changed on one side must change on the other. The
 * first error ends the read.
 */
#include "core/world/nbt_reader.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

namespace dravik::core::world {

// The fewest bytes one payload of `tag` takes on the wire: a declared count is
// checked against the bytes that remain before anything is reserved for it.
std::size_t nbt_min_payload_size(std::uint8_t tag) {
  // No case gives 0, so callers may divide by the result. A compound can be a lone kEnd byte, a
  // string or array can be just its length field, and a list needs an element tag plus a 4-byte
  // count.
  switch (tag) {
    case nbt_tag::kByte:
    case nbt_tag::kCompound:
      return 1;
    case nbt_tag::kShort:
    case nbt_tag::kString:
      return 2;
    case nbt_tag::kInt:
    case nbt_tag::kFloat:
    case nbt_tag::kByteArray:
    case nbt_tag::kIntArray:
    case nbt_tag::kLongArray:
      return 4;
    case nbt_tag::kList:
      return 5;
    // Longs and doubles. The list readers refuse unknown tags before they ask for a size.
    default:
      return 8;
  }
}

std::string nbt_utf8_error(std::string_view bytes) {
  // Nearly every name and value is ASCII, which is valid as it stands.
  if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    const std::size_t start = i;
    UChar32 c;
    // Moves i past one sequence and sets c negative if it is ill-formed. For the bytes 41 C3 28,
    // the C3 lacks its trail byte, so the error names 1 byte from index 1.
    U8_NEXT(s, i, length, c);
    if (c < 0) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - start, start);
  }
  return {};
}

namespace {

// Fails a short read the same way everywhere: nothing more is read from this cursor.
std::unexpected<NbtError> cut(NbtCursor& cursor, NbtError error = NbtError::unexpected_end()) {
  // From here remaining() is 0, so even a later one-byte read fails.
  cursor.pos = cursor.bytes.size();
  return std::unexpected(std::move(error));
}

// Reads sizeof(T) big-endian bytes, or none if fewer remain. The sum is built unsigned and cast at
// the end: FF FE read as int16 becomes 0xFFFE and then -2.
template <typename T>
std::expected<T, NbtError> read_number(NbtCursor& cursor) {
  using U = std::make_unsigned_t<T>;
  if (cursor.remaining() < sizeof(U)) return cut(cursor);
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) value = static_cast<U>((value << 8) | cursor.bytes[cursor.pos + i]);
  cursor.pos += sizeof(U);
  return static_cast<T>(value);
}

std::expected<NbtValue, NbtError> read_byte_array(NbtCursor& cursor) {
  auto length = read_number<std::int32_t>(cursor);
  if (!length) return std::unexpected(length.error());
  // A negative length turns into a huge unsigned one, -1 into 4,294,967,295, so the single
  // comparison with the cap refuses it as well.
  const auto size = static_cast<std::uint32_t>(*length);
  if (size > kNbtMaxByteArray) return cut(cursor);
  // A length within the cap but with too few bytes behind it is an I/O error here, where strings
  // and the other arrays report an unexpected end.
  if (cursor.remaining() < size) return cut(cursor, NbtError::io_error(std::make_error_code(std::errc::io_error)));
  const auto* from = cursor.bytes.data() + cursor.pos;
  cursor.pos += size;
  return NbtValue{NbtByteArray(from, from + size)};
}

// T is the element on the wire and must have the size of Array's elements, because the bytes are
// copied straight into its storage.
template <typename T, typename Array>
std::expected<NbtValue, NbtError> read_number_array(NbtCursor& cursor) {
  auto count = read_number<std::int32_t>(cursor);
  if (!count) return std::unexpected(count.error());
  Array values;
  // A negative count means an empty array here, while read_byte_array refuses a negative length.
  if (*count <= 0) return NbtValue{std::move(values)};
  const auto n = static_cast<std::size_t>(*count);
  // Dividing what remains avoids a product that could overflow. With 20 bytes left, 20 / 8 allows
  // 2 longs, so a count of 3 is refused before anything is allocated.
  if (cursor.remaining() / sizeof(T) < n) return cut(cursor);
  // Sized once and converted in place: block states hold thousands of longs per chunk.
  values.resize(n);
  std::memcpy(values.data(), cursor.bytes.data() + cursor.pos, n * sizeof(T));
  cursor.pos += n * sizeof(T);
  // The wire order is big-endian, so a big-endian host can use the copied bytes as they are.
  if constexpr (std::endian::native == std::endian::little) {
    for (auto& value : values) value = std::byteswap(value);
  }
  return NbtValue{std::move(values)};
}

std::expected<NbtValue, NbtError> read_list(NbtCursor& cursor) {
  auto element = read_number<std::uint8_t>(cursor);
  if (!element) return std::unexpected(element.error());
  auto count = read_number<std::int32_t>(cursor);
  if (!count) return std::unexpected(count.error());
  NbtList list;
  // An empty list is accepted whatever its element tag, even kEnd or an unknown one, and that tag
  // is not kept. This has to come before the tag check below.
  if (*count <= 0) return NbtValue{std::move(list)};
  if (*count > kNbtMaxListCount) return std::unexpected(NbtError::too_large(*count));
  // Ruled out before the size check, which has no meaningful minimum for these tags.
  if (*element == nbt_tag::kEnd || *element > nbt_tag::kLongArray) {
    return std::unexpected(NbtError::unknown_tag(*element));
  }
  const auto n = static_cast<std::size_t>(*count);
  // With 10 bytes left, at most 10 / 2 = 5 strings can follow, so a count of 6 fails before
  // reserve sees it.
  if (cursor.remaining() / nbt_min_payload_size(*element) < n) return cut(cursor);
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto value = nbt_read_payload(*element, cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    list.push_back(std::move(*value));
  }
  return NbtValue{std::move(list)};
}

// Wraps a successful read as a value of its variant.
template <typename T, typename Make = std::identity>
std::expected<NbtValue, NbtError> as_value(std::expected<T, NbtError> read, Make make = {}) {
  if (!read) return std::unexpected(std::move(read.error()));
  return NbtValue{make(std::move(*read))};
}

// Runs a nested read one level deeper, refusing past the limit.
template <typename Read>
auto nested(NbtCursor& cursor, Read read) -> decltype(read()) {
  // The root counts as level 1, so 511 further levels fit below it and the next is refused.
  if (cursor.depth >= kNbtMaxDepth) return cut(cursor, NbtError::invalid(std::string(kNbtTooDeep)));
  ++cursor.depth;
  auto result = read();
  // Also reached when the read failed, since errors come back as values.
  --cursor.depth;
  return result;
}

// Checks one string as nbt_read_string does, without keeping it.
std::expected<void, NbtError> skip_string(NbtCursor& cursor) {
  auto length = read_number<std::uint16_t>(cursor);
  if (!length) return std::unexpected(length.error());
  if (cursor.remaining() < *length) return cut(cursor);
  // A view into the caller's buffer, used for the check alone, so a skipped string costs no copy.
  const std::string_view text(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.pos), *length);
  cursor.pos += *length;
  if (auto error = nbt_utf8_error(text); !error.empty()) return std::unexpected(NbtError::invalid(std::move(error)));
  return {};
}

// Walks one payload with every check of nbt_read_payload, storing nothing.
std::expected<void, NbtError> skip_payload(std::uint8_t tag, NbtCursor& cursor);

// Goes through read_number and drops the value, so a short read fails in the same way for both
// walks.
template <typename T>
std::expected<void, NbtError> skip_number(NbtCursor& cursor) {
  auto value = read_number<T>(cursor);
  if (!value) return std::unexpected(value.error());
  return {};
}

std::expected<void, NbtError> skip_byte_array(NbtCursor& cursor) {
  auto length = read_number<std::int32_t>(cursor);
  if (!length) return std::unexpected(length.error());
  const auto size = static_cast<std::uint32_t>(*length);
  // The same two checks in the same order as read_byte_array, so both report the same error.
  if (size > kNbtMaxByteArray) return cut(cursor);
  if (cursor.remaining() < size) return cut(cursor, NbtError::io_error(std::make_error_code(std::errc::io_error)));
  cursor.pos += size;
  return {};
}

template <typename T>
std::expected<void, NbtError> skip_number_array(NbtCursor& cursor) {
  auto count = read_number<std::int32_t>(cursor);
  if (!count) return std::unexpected(count.error());
  if (*count <= 0) return {};
  const auto n = static_cast<std::size_t>(*count);
  if (cursor.remaining() / sizeof(T) < n) return cut(cursor);
  // Only the position moves; unread elements need no byte swap.
  cursor.pos += n * sizeof(T);
  return {};
}

std::expected<void, NbtError> skip_list(NbtCursor& cursor) {
  auto element = read_number<std::uint8_t>(cursor);
  if (!element) return std::unexpected(element.error());
  auto count = read_number<std::int32_t>(cursor);
  if (!count) return std::unexpected(count.error());
  if (*count <= 0) return {};
  if (*count > kNbtMaxListCount) return std::unexpected(NbtError::too_large(*count));
  if (*element == nbt_tag::kEnd || *element > nbt_tag::kLongArray) {
    return std::unexpected(NbtError::unknown_tag(*element));
  }
  const auto n = static_cast<std::size_t>(*count);
  if (cursor.remaining() / nbt_min_payload_size(*element) < n) return cut(cursor);
  // Elements such as strings and compounds vary in length, so the end of the list is found by
  // walking each one.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto skipped = skip_payload(*element, cursor); !skipped) return skipped;
  }
  return {};
}

// Names are checked but not put to cursor.keep: once a member is turned down, everything beneath
// it goes too.
std::expected<void, NbtError> skip_compound(NbtCursor& cursor) {
  for (;;) {
    auto tag = read_number<std::uint8_t>(cursor);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == nbt_tag::kEnd) return {};
    if (auto name = skip_string(cursor); !name) return name;
    if (auto skipped = skip_payload(*tag, cursor); !skipped) return skipped;
  }
}

std::expected<void, NbtError> skip_payload(std::uint8_t tag, NbtCursor& cursor) {
  switch (tag) {
    case nbt_tag::kByte:
      return skip_number<std::int8_t>(cursor);
    case nbt_tag::kShort:
      return skip_number<std::int16_t>(cursor);
    // Only the width matters when skipping, so floats pass as 4-byte and doubles as 8-byte
    // integers.
    case nbt_tag::kInt:
    case nbt_tag::kFloat:
      return skip_number<std::int32_t>(cursor);
    case nbt_tag::kLong:
    case nbt_tag::kDouble:
      return skip_number<std::int64_t>(cursor);
    case nbt_tag::kByteArray:
      return skip_byte_array(cursor);
    case nbt_tag::kString:
      return skip_string(cursor);
    case nbt_tag::kList:
      return nested(cursor, [&] { return skip_list(cursor); });
    case nbt_tag::kCompound:
      return nested(cursor, [&] { return skip_compound(cursor); });
    case nbt_tag::kIntArray:
      return skip_number_array<std::int32_t>(cursor);
    case nbt_tag::kLongArray:
      return skip_number_array<std::int64_t>(cursor);
    default:
      return std::unexpected(NbtError::unknown_tag(tag));
  }
}

}  // namespace

// The 16-bit length counts bytes, not characters, and 0 gives an empty string. The text is copied
// out, so it does not depend on the buffer afterwards.
std::expected<std::string, NbtError> nbt_read_string(NbtCursor& cursor) {
  auto length = read_number<std::uint16_t>(cursor);
  if (!length) return std::unexpected(length.error());
  if (cursor.remaining() < *length) return cut(cursor);
  std::string text(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.pos), *length);
  cursor.pos += *length;
  if (auto error = nbt_utf8_error(text); !error.empty()) return std::unexpected(NbtError::invalid(std::move(error)));
  return text;
}

// Expects the cursor just past the tag, and past the name for a compound member. Each case builds
// the variant alternative whose tag() equals `tag`, which is what lets the writer reproduce it.
std::expected<NbtValue, NbtError> nbt_read_payload(std::uint8_t tag, NbtCursor& cursor) {
  switch (tag) {
    case nbt_tag::kByte:
      return as_value(read_number<std::int8_t>(cursor));
    case nbt_tag::kShort:
      return as_value(read_number<std::int16_t>(cursor));
    case nbt_tag::kInt:
      return as_value(read_number<std::int32_t>(cursor));
    case nbt_tag::kLong:
      return as_value(read_number<std::int64_t>(cursor));
    case nbt_tag::kFloat:
      // Keeps the raw bits instead of converting, so NaN patterns and negative zero survive
      // unchanged.
      return as_value(read_number<std::uint32_t>(cursor), [](std::uint32_t v) { return NbtFloat{v}; });
    case nbt_tag::kDouble:
      return as_value(read_number<std::uint64_t>(cursor), [](std::uint64_t v) { return NbtDouble{v}; });
    case nbt_tag::kByteArray:
      return read_byte_array(cursor);
    case nbt_tag::kString:
      return as_value(nbt_read_string(cursor));
    case nbt_tag::kList:
      return nested(cursor, [&] { return read_list(cursor); });
    case nbt_tag::kCompound:
      return nested(cursor, [&] { return as_value(nbt_read_compound(cursor)); });
    case nbt_tag::kIntArray:
      return read_number_array<std::int32_t, NbtIntArray>(cursor);
    case nbt_tag::kLongArray:
      return read_number_array<std::int64_t, NbtLongArray>(cursor);
    default:
      return std::unexpected(NbtError::unknown_tag(tag));
  }
}

// Reads members up to the closing kEnd; running out of bytes before it is an error. It does not
// count depth itself: nested does so for inner compounds, and nbt_read_root starts at 1.
std::expected<NbtCompound, NbtError> nbt_read_compound(NbtCursor& cursor) {
  NbtCompound compound;
  for (;;) {
    auto tag = read_number<std::uint8_t>(cursor);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == nbt_tag::kEnd) return compound;
    auto name = nbt_read_string(cursor);
    if (!name) return std::unexpected(std::move(name.error()));
    // Asked for the members of every compound that is stored, at any depth, so a wanted inner
    // field needs both its own name and those of the members around it accepted.
    if (cursor.keep != nullptr && !cursor.keep(*name)) {
      if (auto skipped = skip_payload(*tag, cursor); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    auto value = nbt_read_payload(*tag, cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    // When a name occurs twice, the later value replaces the earlier one.
    compound.insert_or_assign(std::move(*name), std::move(*value));
  }
}

std::expected<NbtCompound, NbtError> nbt_read_root(std::span<const std::uint8_t> bytes, NbtKeepName keep) {
  // Must come before bytes[0] is looked at.
  if (bytes.empty()) return std::unexpected(NbtError::unexpected_end());
  if (bytes[0] != nbt_tag::kCompound) return std::unexpected(NbtError::unknown_tag(bytes[0]));
  // Position 1 is just past the tag checked above, and depth 1 stands for the root compound
  // itself.
  NbtCursor cursor{.bytes = bytes, .pos = 1, .depth = 1, .keep = keep};
  auto name = nbt_read_string(cursor);
  if (!name) return std::unexpected(std::move(name.error()));
  return nbt_read_compound(cursor);
}

}  // namespace dravik::core::world
