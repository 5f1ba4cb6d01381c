#include "core/world/nbt_check.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_reader.hpp"
#include "tests/core/world/nbt_bytes.hpp"
#include "tests/core/world/nbt_hostile_cases.hpp"

namespace dravik::core::world {
namespace {

using testing::Bytes;

// Every kind of payload, nested in lists and compounds, with a non-ASCII text
// and names and texts of every length class the check reads differently.
Bytes every_kind() {
  return Bytes::root()
      .u8(8).text("block").text("minecraft:ab")
      .u8(8).text("Nineteen_chars_long").text("sixteen_bytes_ok")
      .u8(1).text("b").u8(1)
      .u8(2).text("s").i16(-2)
      .u8(4).text("l").be(5, 8)
      .u8(7).text("ba").i32(2).u8(1).u8(2)
      .u8(8).text("t").text("h\xC3\xA9")
      .u8(9).text("lc").u8(10).i32(2).u8(6).text("d").be(1, 8).u8(0).u8(0)
      .u8(9).text("ll").u8(9).i32(1).u8(3).i32(2).i32(7).i32(8)
      .u8(9).text("le").u8(0).i32(0)
      .u8(11).text("ia").i32(1).i32(5)
      .u8(12).text("la").i32(-3)
      .u8(10).text("c").u8(8).text("x").text("y").u8(0)
      .u8(0);
}

// The check must agree with the reader on every input, and refuse with the
// reader's own error: a scan trusting the checked bytes reads no further.
TEST(NbtCheckTest, AcceptsExactlyWhatTheReaderAccepts) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (auto& c : testing::hostile_cases()) inputs.emplace_back(c.name, std::move(c.bytes));
  Bytes deepest = Bytes::root();
  for (int i = 1; i < kNbtMaxDepth; ++i) deepest.u8(10).text("c");
  for (int i = 0; i < kNbtMaxDepth; ++i) deepest.u8(0);
  inputs.emplace_back("nested to the limit", deepest);
  Bytes too_deep = Bytes::root();
  for (int i = 0; i < kNbtMaxDepth; ++i) too_deep.u8(10).text("c");
  for (int i = 0; i <= kNbtMaxDepth; ++i) too_deep.u8(0);
  inputs.emplace_back("nested past the limit", too_deep);
  const Bytes valid = every_kind();
  inputs.emplace_back("every kind", valid);
  for (std::size_t size = 0; size < valid.b.size(); ++size) {
    inputs.emplace_back("truncated to " + std::to_string(size),
                        Bytes{std::vector<std::uint8_t>(valid.b.begin(), valid.b.begin() + static_cast<long>(size))});
  }
  for (std::size_t at = 0; at < valid.b.size(); ++at) {
    for (const std::uint8_t value : {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x7F, 0x80, 0xC3, 0xFF}) {
      Bytes changed = valid;
      changed.b[at] = value;
      inputs.emplace_back("byte " + std::to_string(at) + " set to " + std::to_string(value), std::move(changed));
    }
  }
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const auto read = nbt_read_root(bytes.b);
    const auto checked = nbt_check_root(bytes.b);
    ASSERT_EQ(checked.has_value(), read.has_value());
    if (read) continue;
    EXPECT_EQ(checked.error().kind, read.error().kind);
    EXPECT_EQ(checked.error().text, read.error().text);
  }
}

std::int32_t int_at(const Bytes& bytes, NbtSpot spot) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | bytes.b[spot.at + i];
  return static_cast<std::int32_t>(value);
}

TEST(NbtCheckTest, NotesTheLastMemberOfEachWatchedName) {
  // A duplicate keeps its last member, as a read does; the inner compound's
  // members come from the last compound of that name only.
  const auto bytes = Bytes::root()
                         .u8(3).text("DataVersion").i32(1)
                         .u8(10).text("Level").u8(3).text("sections").i32(10).u8(3).text("Sections").i32(11).u8(0)
                         .u8(3).text("other").i32(99)
                         .u8(10).text("Level").u8(3).text("sections").i32(20).u8(0)
                         .u8(3).text("DataVersion").i32(2)
                         .u8(10).text("deeper").u8(3).text("DataVersion").i32(3).u8(0)
                         .u8(0);
  constexpr std::array<std::string_view, 3> names = {"DataVersion", "Level", "missing"};
  constexpr std::array<std::string_view, 2> inner_names = {"sections", "Sections"};
  std::array<NbtSpot, 3> found;
  std::array<NbtSpot, 2> inner_found;
  ASSERT_TRUE(nbt_check_root(bytes.b, {names, found, "Level", inner_names, inner_found}).has_value());
  EXPECT_EQ(found[0].tag, nbt_tag::kInt);
  EXPECT_EQ(int_at(bytes, found[0]), 2);
  EXPECT_EQ(found[1].tag, nbt_tag::kCompound);
  EXPECT_FALSE(found[2]);
  ASSERT_TRUE(inner_found[0]);
  EXPECT_EQ(int_at(bytes, inner_found[0]), 20);
  EXPECT_FALSE(inner_found[1]) << "a member of the earlier Level compound is forgotten";

  // A later member of that name that is no compound is the one noted; spots
  // from an earlier check never survive into a failed or fresh one.
  const auto replaced = Bytes::root()
                            .u8(10).text("Level").u8(3).text("sections").i32(10).u8(0)
                            .u8(3).text("Level").i32(5)
                            .u8(0);
  ASSERT_TRUE(nbt_check_root(replaced.b, {names, found, "Level", inner_names, inner_found}).has_value());
  EXPECT_EQ(found[1].tag, nbt_tag::kInt);
  EXPECT_FALSE(found[0]);
}

}  // namespace
}  // namespace dravik::core::world
