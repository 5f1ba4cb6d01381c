/*
 * Validates an NBT document in a single pass over the raw bytes and notes where watched members
 * start. Checker moves one cursor forward; each step tests the bytes left before it advances, and
 * the first false ends the whole walk. Lists and compounds recurse through payload and nested,
 * which share the depth count. Only when the walk refuses does nbt_check_root run the full reader,
 * to obtain an error to return.
 */
#include "core/world/nbt_check.hpp"

#include <cstring>

#include "core/world/nbt_reader.hpp"

namespace dravik::core::world {
namespace {

// Nearly every name and text is ASCII: a few overlapping loads settle that.
bool is_ascii(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  const auto load = [data]<typename T>(std::size_t at, T word) {
    // Copying through memcpy allows a load at any offset, aligned or not.
    std::memcpy(&word, data + at, sizeof(word));
    return word;
  };
  if (size >= 8) {
    // The last eight bytes are loaded first, so the loop can stop at the last full step. For 13
    // bytes the loads start at 5 and 0 and overlap. Byte order does not matter, as the mask tests
    // the top bit of every byte alike.
    std::uint64_t high = load(size - 8, std::uint64_t{0});
    for (std::size_t i = 0; i + 8 <= size; i += 8) high |= load(i, std::uint64_t{0});
    return (high & 0x8080808080808080ULL) == 0;
  }
  // Two loads cover four to seven bytes: for size 6 they start at 0 and 2.
  if (size >= 4) return ((load(0, std::uint32_t{0}) | load(size - 4, std::uint32_t{0})) & 0x80808080U) == 0;
  unsigned high = 0;
  for (std::size_t i = 0; i < size; ++i) high |= static_cast<unsigned char>(data[i]);
  return (high & 0x80U) == 0;
}

// The checks of the reader, on raw pointers and plain booleans: this walk
// runs over every chunk a map renders, and the reader's values and errors
// cost more than the walk itself.
class Checker {
 public:
  explicit Checker(std::span<const std::uint8_t> bytes)
      : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool root(const NbtRootWatch& watch) {
    if (left() == 0 || *at_ != nbt_tag::kCompound) return false;
    ++at_;
    std::string_view name;
    return text(name) && compound(&watch, watch.names, watch.found);
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  template <typename T>
  bool number(T& value) {
    if (left() < sizeof(T)) return false;
    std::uint64_t bits = 0;
    // NBT numbers are big-endian, so the bytes 01 02 make 258. The cast then restores the sign:
    // four FF bytes read as an int32 give -1.
    for (std::size_t i = 0; i < sizeof(T); ++i) bits = (bits << 8) | at_[i];
    value = static_cast<T>(bits);
    at_ += sizeof(T);
    return true;
  }

  bool text(std::string_view& out) {
    std::uint16_t length = 0;
    if (!number(length) || left() < length) return false;
    out = {reinterpret_cast<const char*>(at_), length};
    at_ += length;
    return is_ascii(out) || nbt_utf8_error(out).empty();
  }

  template <std::size_t Width>
  bool number_array() {
    std::int32_t count = 0;
    if (!number(count)) return false;
    // A zero or negative count means an empty array with no payload.
    if (count <= 0) return true;
    // Dividing the bytes left avoids a product that could overflow: with 20 left and Width 8, two
    // elements fit and a count of 3 is refused.
    if (left() / Width < static_cast<std::size_t>(count)) return false;
    at_ += static_cast<std::size_t>(count) * Width;
    return true;
  }

  bool byte_array() {
    std::int32_t length = 0;
    if (!number(length)) return false;
    // A negative length is not treated as empty here: -1 becomes 4294967295 and has to pass both
    // limits below.
    const auto size = static_cast<std::uint32_t>(length);
    if (size > kNbtMaxByteArray || left() < size) return false;
    at_ += size;
    return true;
  }

  bool list() {
    std::uint8_t element = 0;
    std::int32_t count = 0;
    if (!number(element) || !number(count)) return false;
    // This comes before the element tag is tested, so an empty list may carry any tag.
    if (count <= 0) return true;
    if (count > kNbtMaxListCount || element == nbt_tag::kEnd || element > nbt_tag::kLongArray) return false;
    // Refuses a count that cannot fit in the remaining bytes before looping over it.
    if (left() / nbt_min_payload_size(element) < static_cast<std::size_t>(count)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!payload(element)) return false;
    }
    return true;
  }

  // A compound's members up to its end; with a watch, the named ones noted.
  bool compound(const NbtRootWatch* watch, std::span<const std::string_view> names, std::span<NbtSpot> found) {
    for (;;) {
      std::uint8_t tag = 0;
      if (!number(tag)) return false;
      if (tag == nbt_tag::kEnd) return true;
      std::string_view name;
      if (!text(name)) return false;
      // Taken after tag and name, so the offset is that of the payload.
      const auto offset = static_cast<std::size_t>(at_ - begin_);
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A later duplicate overwrites the spot, which leaves the last one standing. `found` must
        // be at least as long as `names`.
        if (name == names[i]) found[i] = NbtSpot{tag, offset};
      }
      // Only the root call passes a watch, so a compound of this name deeper down is not noted.
      // The branch consumes the payload itself, hence the continue past payload().
      if (watch != nullptr && tag == nbt_tag::kCompound && !watch->inner.empty() && name == watch->inner) {
        // Only the last compound of that name counts: forget an earlier one's members.
        for (auto& spot : watch->inner_found) spot = {};
        if (!nested([&] { return compound(nullptr, watch->inner_names, watch->inner_found); })) return false;
        continue;
      }
      if (!payload(tag)) return false;
    }
  }

  bool payload(std::uint8_t tag) {
    switch (tag) {
      case nbt_tag::kByte: return skip(1);
      case nbt_tag::kShort: return skip(2);
      case nbt_tag::kInt:
      case nbt_tag::kFloat: return skip(4);
      case nbt_tag::kLong:
      case nbt_tag::kDouble: return skip(8);
      case nbt_tag::kByteArray: return byte_array();
      case nbt_tag::kString: {
        std::string_view ignored;
        return text(ignored);
      }
      case nbt_tag::kList: return nested([&] { return list(); });
      case nbt_tag::kCompound: return nested([&] { return compound(nullptr, {}, {}); });
      case nbt_tag::kIntArray: return number_array<4>();
      case nbt_tag::kLongArray: return number_array<8>();
      default: return false;
    }
  }

  bool skip(std::size_t bytes) {
    if (left() < bytes) return false;
    at_ += bytes;
    return true;
  }

  template <typename Walk>
  bool nested(Walk walk) {
    // Caps the recursion, and with it the stack a deeply nested document can use. The count starts
    // at 1 for the root, so containers below it may add kNbtMaxDepth - 1 levels.
    if (depth_ >= kNbtMaxDepth) return false;
    ++depth_;
    const bool ok = walk();
    --depth_;
    return ok;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  int depth_ = 1;  // the root compound, as the reader counts
};

bool keep_nothing(std::string_view) { return false; }

}  // namespace

std::expected<void, NbtError> nbt_check_root(std::span<const std::uint8_t> bytes, const NbtRootWatch& watch) {
  // Clearing first makes an unset spot mean "not present" even when the caller reuses its arrays.
  // After a refusal the spots may be partly filled.
  for (auto& spot : watch.found) spot = {};
  for (auto& spot : watch.inner_found) spot = {};
  if (Checker(bytes).root(watch)) return {};
  // Refusals are rare: the reader walks again to say why.
  auto read = nbt_read_root(bytes, keep_nothing);
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only if the reader accepts what the walk refused; the document is still rejected.
  return std::unexpected(NbtError::invalid("the document did not pass its check"));
}

}  // namespace dravik::core::world
