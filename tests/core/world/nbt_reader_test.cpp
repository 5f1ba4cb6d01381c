/*
 * Feeds hand-built bytes to the NBT reader and compares the resulting tree, or the error, with
 * what is expected. Valid inputs cover the value kinds and the edges of the length, count and
 * depth limits; bad ones come from the shared table of refused inputs and from cutting valid
 * images short. Reads that take a name filter are held against full reads of the same bytes, so
 * that leaving members out cannot hide an error.
 */
#include "core/world/nbt_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_writer.hpp"
#include "tests/core/world/nbt_bytes.hpp"
#include "tests/core/world/nbt_hostile_cases.hpp"

namespace dravik::core::world {
namespace {

using testing::Bytes;
using testing::deep_lists;
using testing::hostile_cases;
using Kind = NbtError::Kind;

std::expected<NbtCompound, NbtError> read(const Bytes& bytes) { return nbt_read_root(bytes.b); }

// Reads a root compound holding one entry named "v" and returns that entry.
NbtValue read_single(const Bytes& bytes) {
  auto root = read(bytes);
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().describe());
  // EXPECT_TRUE does not stop the function, so a failed read or a missing "v" returns a default
  // value here instead of reaching at().
  if (!root || !root->contains("v")) return {};
  return root->at("v");
}

// Values are picked so that a wrong sign or byte order shows: 0xFE must become -2, and the long
// has only its top and bottom bits set. The float and double are NaN patterns given as raw bits,
// because a NaN compared as a number never equals itself.
TEST(NbtReaderTest, ReadsEveryVariant) {
  const auto bytes = Bytes::root()
                         .u8(1).text("b").u8(0xFE)
                         .u8(2).text("s").i16(-300)
                         .u8(3).text("i").i32(-70000)
                         .u8(4).text("l").be(0x8000000000000001ULL, 8)
                         .u8(5).text("f").be(0x7FC00001, 4)
                         .u8(6).text("d").be(0xFFF8000000000001ULL, 8)
                         .u8(7).text("ba").i32(3).u8(1).u8(2).u8(0xFF)
                         .u8(8).text("str").text("h\xC3\xA9")
                         .u8(9).text("li").u8(3).i32(2).i32(7).i32(-7)
                         .u8(10).text("c").u8(1).text("x").u8(5).u8(0)
                         .u8(11).text("ia").i32(2).i32(1).i32(-1)
                         .u8(12).text("la").i32(1).be(0x0102030405060708ULL, 8)
                         .u8(0);
  auto root = read(bytes);
  ASSERT_TRUE(root.has_value()) << root.error().describe();
  NbtCompound inner;
  inner.emplace("x", NbtValue{std::int8_t{5}});
  NbtCompound expected;
  expected.emplace("b", NbtValue{std::int8_t{-2}});
  expected.emplace("s", NbtValue{std::int16_t{-300}});
  expected.emplace("i", NbtValue{std::int32_t{-70000}});
  expected.emplace("l", NbtValue{static_cast<std::int64_t>(0x8000000000000001ULL)});
  expected.emplace("f", NbtValue{NbtFloat{0x7FC00001}});
  expected.emplace("d", NbtValue{NbtDouble{0xFFF8000000000001ULL}});
  expected.emplace("ba", NbtValue{NbtByteArray{1, 2, 0xFF}});
  expected.emplace("str", NbtValue{std::string("h\xC3\xA9")});
  expected.emplace("li", NbtValue{NbtList{NbtValue{std::int32_t{7}}, NbtValue{std::int32_t{-7}}}});
  expected.emplace("c", NbtValue{inner});
  expected.emplace("ia", NbtValue{NbtIntArray{1, -1}});
  expected.emplace("la", NbtValue{NbtLongArray{0x0102030405060708LL}});
  EXPECT_EQ(*root, expected);
}

// The root is named "Data" here, yet the result holds only its member; the five 0xAB bytes after
// the closing tag must not cause an error.
TEST(NbtReaderTest, RootNameIsDiscardedAndTrailingBytesIgnored) {
  const auto bytes = Bytes{}.u8(10).text("Data").u8(3).text("v").i32(9).u8(0).fill(5, 0xAB);
  EXPECT_EQ(read_single(bytes), NbtValue{std::int32_t{9}});
}

TEST(NbtReaderTest, LongNamesAndStringsRead) {
  // 32768 is the first length that a signed 16-bit read would turn negative, and 65535 is the
  // largest the two-byte prefix can hold.
  for (std::size_t length : {32768u, 65535u}) {
    const std::string text(length, 'n');
    auto root = read(Bytes::root().u8(8).text(text).text(text).u8(0));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->at(text), NbtValue{text});
  }
}

// The limit is inclusive: this size reads, while one byte more is refused in the shared table.
TEST(NbtReaderTest, ByteArrayAtTheLimitIsRead) {
  const auto bytes = Bytes::root().u8(7).text("v").i32(kNbtMaxByteArray).fill(kNbtMaxByteArray, 7).u8(0);
  const auto value = read_single(bytes);
  const auto* array = std::get_if<NbtByteArray>(&value.v);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->size(), kNbtMaxByteArray);
}

// The count limit is inclusive too, as 1,000,001 elements are refused in the shared table.
TEST(NbtReaderTest, ListEdges) {
  const auto million = read_single(Bytes::root().u8(9).text("v").u8(1).i32(1'000'000).fill(1'000'000).u8(0));
  ASSERT_TRUE(std::holds_alternative<NbtList>(million.v));
  EXPECT_EQ(std::get<NbtList>(million.v).size(), 1'000'000u);

  // No element bytes follow a negative count, so the next zero byte must be taken as the end of
  // the root compound.
  EXPECT_EQ(read_single(Bytes::root().u8(9).text("v").u8(1).i32(-5).u8(0)), NbtValue{NbtList{}});
  EXPECT_EQ(read_single(Bytes::root().u8(9).text("v").u8(0).i32(0).u8(0)), NbtValue{NbtList{}});
  // 2^31 on the wire is a negative signed count: an empty list, nothing reserved.
  EXPECT_EQ(read_single(Bytes::root().u8(9).text("v").u8(4).be(0x80000000U, 4).u8(0).fill(8)), NbtValue{NbtList{}});
  // A negative count ends the list even when its element tag is unknown.
  EXPECT_EQ(read_single(Bytes::root().u8(9).text("v").u8(200).i32(-1).u8(0)), NbtValue{NbtList{}});
}

// The two members differ in type as well as value, so the later one has to replace the whole
// entry; an insert that keeps an existing key would leave the int 1.
TEST(NbtReaderTest, LaterDuplicateNameWins) {
  const auto bytes = Bytes::root().u8(3).text("v").i32(1).u8(8).text("v").text("two").u8(0);
  EXPECT_EQ(read_single(bytes), NbtValue{std::string("two")});
}

TEST(NbtReaderTest, NestingUpToTheLimitIsRead) {
  // The root counts as one level; 511 nested compounds below it still read.
  Bytes bytes = Bytes::root();
  // Starting at 1 leaves room for the root's own level, while the loop below starts at 0 because
  // the root needs an end tag as well.
  for (int i = 1; i < kNbtMaxDepth; ++i) bytes.u8(10).text("c");
  for (int i = 0; i < kNbtMaxDepth; ++i) bytes.u8(0);
  EXPECT_TRUE(read(bytes).has_value());
}

TEST(NbtReaderTest, HostileInputFailsClearly) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    auto root = read(c.bytes);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().kind, c.kind) << root.error().describe();
    // tag and count carry an expected value only for their own error kinds, so they are compared
    // only there.
    if (c.kind == Kind::UnknownTag) { EXPECT_EQ(root.error().tag, c.tag); }
    if (c.kind == Kind::TooLarge) { EXPECT_EQ(root.error().count, c.count); }
    if (c.kind == Kind::Invalid) { EXPECT_FALSE(root.error().text.empty()); }
  }
}

// Two good bytes precede the bad one, so the message must give index 2, counted from the start of
// the string and not of the input.
TEST(NbtReaderTest, InvalidUtf8NamesTheBadBytes) {
  auto root = read(Bytes::root().u8(8).text("v").text("ab\xFF").u8(0));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().text, "invalid utf-8 sequence of 1 bytes from index 2");
  // Invalid covers both bad text and excess depth, so the message is what tells them apart.
  auto deep = read(deep_lists(100'000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text, kNbtTooDeep);
}

// The final byte closes the root, so even a cut of one byte leaves the compound open.
TEST(NbtReaderTest, EveryTruncationOfAValidFileFails) {
  const auto bytes = Bytes::root()
                         .u8(1).text("b").u8(1)
                         .u8(7).text("ba").i32(2).u8(1).u8(2)
                         .u8(8).text("s").text("text")
                         .u8(9).text("l").u8(10).i32(2).u8(6).text("d").be(1, 8).u8(0).u8(0)
                         .u8(11).text("ia").i32(1).i32(5)
                         .u8(12).text("la").i32(1).be(5, 8)
                         .u8(0);
  // Reading the whole image first shows that the failures below come from the cut alone.
  ASSERT_TRUE(read(bytes).has_value());
  for (std::size_t size = 0; size < bytes.b.size(); ++size) {
    SCOPED_TRACE(size);
    auto root = nbt_read_root(std::span(bytes.b).first(size));
    ASSERT_FALSE(root.has_value());
    // Io arises when the cut falls inside the byte array's contents, as for the short byte array
    // in the shared table.
    EXPECT_TRUE(root.error().kind == Kind::UnexpectedEnd || root.error().kind == Kind::Io);
  }
}

// A filter returns true for a member name to keep; this one drops every member, so a pruned read
// has to walk over all the payloads.
bool keep_nothing(std::string_view) { return false; }
bool keep_i_and_c(std::string_view name) { return name == "i" || name == "c"; }

// Members left out are walked with every check: a pruned read fails exactly
// where, and as, a full one does.
TEST(NbtReaderTest, APrunedReadFailsExactlyWhereAFullReadFails) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (auto& c : hostile_cases()) inputs.emplace_back(c.name, std::move(c.bytes));
  const auto valid = Bytes::root()
                         .u8(8).text("s").text("text")
                         .u8(9).text("l").u8(10).i32(2).u8(6).text("d").be(1, 8).u8(0).u8(0)
                         .u8(11).text("ia").i32(1).i32(5)
                         .u8(12).text("la").i32(2).be(5, 8).be(6, 8)
                         .u8(7).text("ba").i32(2).u8(1).u8(2)
                         .u8(0);
  // Unlike the truncation test above, the bound includes the full size, so one input succeeds and
  // reaches the branch that expects an empty result.
  for (std::size_t size = 0; size <= valid.b.size(); ++size) {
    inputs.emplace_back("truncated to " + std::to_string(size),
                        Bytes{std::vector<std::uint8_t>(valid.b.begin(), valid.b.begin() + static_cast<long>(size))});
  }
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const auto full = nbt_read_root(bytes.b);
    const auto pruned = nbt_read_root(bytes.b, keep_nothing);
    ASSERT_EQ(pruned.has_value(), full.has_value());
    if (full) {
      EXPECT_TRUE(pruned->empty());
      // Neither result holds an error after a successful read, so the comparisons below must be
      // skipped.
      continue;
    }
    EXPECT_EQ(pruned.error().kind, full.error().kind);
    EXPECT_EQ(pruned.error().tag, full.error().tag);
    EXPECT_EQ(pruned.error().count, full.error().count);
    EXPECT_EQ(pruned.error().text, full.error().text);
  }
}

// The filter applies again inside a kept compound: "c" keeps its "i" and loses "x". The list "l"
// is dropped whole, even though a compound inside it has an "i", because its own name is not kept.
TEST(NbtReaderTest, APrunedReadKeepsOnlyTheNamedMembersAtAnyDepth) {
  const auto bytes = Bytes::root()
                         .u8(3).text("i").i32(7)
                         .u8(3).text("j").i32(8)
                         .u8(10).text("c").u8(3).text("i").i32(9).u8(1).text("x").u8(1).u8(0)
                         .u8(9).text("l").u8(10).i32(1).u8(3).text("i").i32(1).u8(0)
                         .u8(0);
  const auto root = nbt_read_root(bytes.b, keep_i_and_c);
  ASSERT_TRUE(root.has_value()) << root.error().describe();
  ASSERT_EQ(root->size(), 2U);
  EXPECT_EQ(root->at("i"), NbtValue{std::int32_t{7}});
  const auto& inner = std::get<NbtCompound>(root->at("c").v);
  ASSERT_EQ(inner.size(), 1U);
  EXPECT_EQ(inner.at("i"), NbtValue{std::int32_t{9}});
}

// The prefix promises 10 bytes and 3 follow. The cursor must end at 5, the end of the input, and
// not stay at 2 just behind the prefix.
TEST(NbtReaderTest, ShortReadMovesTheCursorToTheEnd) {
  const auto bytes = Bytes{}.be(10, 2).fill(3);
  NbtCursor cursor{.bytes = bytes.b};
  EXPECT_FALSE(nbt_read_string(cursor).has_value());
  EXPECT_EQ(cursor.pos, bytes.b.size());
}

}  // namespace
}  // namespace dravik::core::world
