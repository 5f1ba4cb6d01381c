#pragma once

// Builds NBT wire bytes by hand for the codec's tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace dravik::core::world::testing {

struct Bytes {
  std::vector<std::uint8_t> b;

  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& be(std::uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  Bytes& i16(std::int16_t v) { return be(static_cast<std::uint16_t>(v), 2); }
  Bytes& i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
  Bytes& text(std::string_view s) {
    be(s.size(), 2);
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& fill(std::size_t count, std::uint8_t v = 0) {
    b.insert(b.end(), count, v);
    return *this;
  }
  // A root compound header: tag 10 and an empty name.
  static Bytes root() { return Bytes{}.u8(10).text(""); }
};

}  // namespace dravik::core::world::testing
