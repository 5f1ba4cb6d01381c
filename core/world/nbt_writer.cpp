/*
 * Turns NbtValue trees back into big-endian NBT bytes and can pack a whole file as gzip.
 * nbt_write_compound and nbt_write_payload call each other down the tree, appending to one shared
 * buffer through the put helpers. nbt_encode_gzip writes the root header, runs that walk and
 * compresses the result in a single deflate call.
 */
#include "core/world/nbt_writer.hpp"

#include <zlib.h>

#include <limits>
#include <string>
#include <type_traits>

namespace dravik::core::world {
namespace {

constexpr int kGzipLevel = 6;
// zlib's window bits plus 16 asks for a gzip wrapper (no name, zero time) instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDeflateMemLevel = 8;

// Appends the value with its highest byte first. An int16 of -2 becomes 0xFFFE and goes out as FF,
// then FE, at shifts 8 and 0.
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  for (int shift = (static_cast<int>(sizeof(U)) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

std::expected<void, NbtError> put_text(std::vector<std::uint8_t>& out, std::string_view text, std::string_view too_long) {
  // The length field has 16 bits, so a longer text would have its length cut off. `too_long` lets
  // the error tell names from string values.
  if (text.size() > kNbtMaxStringBytes) return std::unexpected(NbtError::invalid(std::string(too_long)));
  put(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

std::expected<void, NbtError> put_count(std::vector<std::uint8_t>& out, std::size_t count) {
  // Counts are signed 32-bit on the wire; a larger one would read back as negative.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(NbtError::invalid(std::string(kNbtArrayTooLong)));
  }
  put(out, static_cast<std::int32_t>(count));
  return {};
}

template <typename Array>
std::expected<void, NbtError> put_array(std::vector<std::uint8_t>& out, const Array& values) {
  if (auto ok = put_count(out, values.size()); !ok) return ok;
  for (const auto v : values) put(out, v);
  return {};
}

std::expected<void, NbtError> put_list(std::vector<std::uint8_t>& out, const NbtList& list) {
  // With no first element to take a tag from, an empty list is written as kEnd and count 0, which
  // the reader accepts.
  if (list.empty()) {
    out.push_back(nbt_tag::kEnd);
    put(out, std::int32_t{0});
    return {};
  }
  const std::uint8_t element = list.front().tag();
  out.push_back(element);
  if (auto ok = put_count(out, list.size()); !ok) return ok;
  for (const auto& value : list) {
    // The element tag is written once for the whole list, so a value of another type would be
    // decoded wrongly. Elements before the odd one are already in `out` by then.
    if (value.tag() != element) return std::unexpected(NbtError::invalid(std::string(kNbtMixedList)));
    if (auto ok = nbt_write_payload(value, out); !ok) return ok;
  }
  return {};
}

}  // namespace

// Members come out in the map's iteration order, which depends on the per-process hash seed, so
// equal compounds need not give equal bytes.
std::expected<void, NbtError> nbt_write_compound(const NbtCompound& compound, std::vector<std::uint8_t>& out) {
  for (const auto& [name, value] : compound) {
    out.push_back(value.tag());
    if (auto ok = put_text(out, name, kNbtNameTooLong); !ok) return ok;
    if (auto ok = nbt_write_payload(value, out); !ok) return ok;
  }
  out.push_back(nbt_tag::kEnd);
  return {};
}

std::expected<void, NbtError> nbt_write_payload(const NbtValue& value, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&out](const auto& v) -> std::expected<void, NbtError> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<T>) {
          put(out, v);
        } else if constexpr (std::is_same_v<T, NbtFloat> || std::is_same_v<T, NbtDouble>) {
          put(out, v.bits);
        } else if constexpr (std::is_same_v<T, NbtByteArray> || std::is_same_v<T, NbtIntArray> ||
                             std::is_same_v<T, NbtLongArray>) {
          return put_array(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return put_text(out, v, kNbtStringTooLong);
        } else if constexpr (std::is_same_v<T, NbtList>) {
          return put_list(out, v);
        } else {
          // What is left is NbtCompound; a new alternative in the variant would land here too and
          // needs its own branch.
          return nbt_write_compound(v, out);
        }
        return {};
      },
      value.v);
}

std::expected<std::vector<std::uint8_t>, NbtError> nbt_encode_gzip(const NbtCompound& root) {
  // The root's tag followed by a 16-bit name length of 0.
  std::vector<std::uint8_t> plain{nbt_tag::kCompound, 0, 0};
  if (auto ok = nbt_write_compound(root, plain); !ok) return std::unexpected(std::move(ok.error()));

  // zlib's avail_in is a uInt, so a larger input could not be passed in one call.
  if (plain.size() > std::numeric_limits<uInt>::max()) {
    return std::unexpected(NbtError::invalid(std::string(kNbtArrayTooLong)));
  }
  z_stream stream{};
  if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(NbtError::io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
  // deflateBound needs the initialised stream, as the bound depends on its settings. A buffer of
  // that size lets one Z_FINISH call complete.
  std::vector<std::uint8_t> packed(deflateBound(&stream, static_cast<uLong>(plain.size())));
  stream.next_in = plain.data();
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = packed.data();
  stream.avail_out = static_cast<uInt>(packed.size());
  const int status = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  // Anything but Z_STREAM_END means the output is incomplete. The stream has been released by now
  // on both paths.
  if (status != Z_STREAM_END) return std::unexpected(NbtError::io_error(std::make_error_code(std::errc::io_error)));
  packed.resize(written);
  return packed;
}

}  // namespace dravik::core::world
