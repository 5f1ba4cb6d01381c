/*
 * Encodes NBT trees and checks the result in three ways: against hand-built bytes, by reading it
 * back with the reader, and by unpacking the gzip form with zlib. The round trips compare trees
 * and not bytes, so an error shared by writer and reader would pass them; the golden byte tests
 * guard against that. Trees that the format cannot express must be refused with a fixed message,
 * both by the plain writer and by the gzip encoder.
 */
#include "core/world/nbt_writer.hpp"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_reader.hpp"
#include "tests/core/world/nbt_bytes.hpp"

namespace dravik::core::world {
namespace {

using testing::Bytes;

// nbt_write_compound appends the members and the closing tag but no header, so the root's tag and
// its two-byte empty name are put in the buffer first.
std::vector<std::uint8_t> image_of(const NbtCompound& root) {
  std::vector<std::uint8_t> out{nbt_tag::kCompound, 0, 0};
  auto ok = nbt_write_compound(root, out);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().describe());
  return out;
}

NbtCompound round_trip(const NbtCompound& root) {
  const auto image = image_of(root);
  auto again = nbt_read_root(image);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().describe());
  // On failure this yields an empty compound, so the caller's comparison with a non-empty tree
  // fails as well.
  return again.value_or(NbtCompound{});
}

std::vector<std::uint8_t> gunzip(const std::vector<std::uint8_t>& packed) {
  z_stream stream{};
  // 15 selects the largest window and the added 16 makes zlib accept only a gzip wrapper.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // With Z_FINISH the whole output must fit in one call, so an image over 1 MiB would not reach
  // Z_STREAM_END.
  std::vector<std::uint8_t> out(1 << 20);
  stream.next_in = const_cast<std::uint8_t*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(NbtWriterTest, SmallCompoundGoldenBytes) {
  NbtCompound root;
  root.emplace("a", NbtValue{std::int16_t{0x1234}});
  // After the header the expected bytes are 02, 00 01, 61, 12 34 and 00: tag, name length, "a",
  // value and end tag.
  EXPECT_EQ(image_of(root), Bytes::root().u8(2).text("a").i16(0x1234).u8(0).b);

  NbtCompound lists;
  lists.emplace("l", NbtValue{NbtList{NbtValue{NbtCompound{}}, NbtValue{NbtCompound{}}}});
  // List elements carry no tag or name of their own, so an empty compound is a single zero byte;
  // the third zero closes the root.
  EXPECT_EQ(image_of(lists), Bytes::root().u8(9).text("l").u8(10).i32(2).u8(0).u8(0).u8(0).b);

  NbtCompound empty;
  empty.emplace("e", NbtValue{NbtList{}});
  // An empty list has no element to take a tag from and is written with tag 0.
  EXPECT_EQ(image_of(empty), Bytes::root().u8(9).text("e").u8(0).i32(0).u8(0).b);
}

// Integers sit at the ends of their ranges. The float is a NaN pattern and the double is negative
// zero, which equals positive zero as a number, so only a bitwise round trip keeps both. The list
// in "deeper" mixes an empty list with a filled one, which is allowed since both elements are
// lists.
TEST(NbtWriterTest, EveryVariantRoundTrips) {
  NbtCompound inner;
  inner.emplace("deeper", NbtValue{NbtList{NbtValue{NbtList{}}, NbtValue{NbtList{NbtValue{std::int8_t{1}}}}}});
  NbtCompound root;
  root.emplace("byte", NbtValue{std::int8_t{-128}});
  root.emplace("short", NbtValue{std::int16_t{-32768}});
  root.emplace("int", NbtValue{std::int32_t{-2147483647 - 1}});
  root.emplace("long", NbtValue{std::int64_t{-1}});
  root.emplace("float", NbtValue{NbtFloat{0x7F800001}});
  root.emplace("double", NbtValue{NbtDouble{0x8000000000000000ULL}});
  root.emplace("bytes", NbtValue{NbtByteArray{0, 0x80, 0xFF}});
  root.emplace("string", NbtValue{std::string("\xF0\x9F\x98\x80 ok")});
  root.emplace("", NbtValue{std::string()});
  root.emplace("list", NbtValue{NbtList{NbtValue{std::string("a")}, NbtValue{std::string("b")}}});
  root.emplace("compound", NbtValue{inner});
  root.emplace("ints", NbtValue{NbtIntArray{1, -2, 3}});
  root.emplace("longs", NbtValue{NbtLongArray{INT64_MIN, INT64_MAX}});
  root.emplace("empty ints", NbtValue{NbtIntArray{}});
  EXPECT_EQ(round_trip(root), root);
}

TEST(NbtWriterTest, LongestTextsRoundTrip) {
  for (std::size_t length : {32768u, 65535u}) {
    NbtCompound root;
    root.emplace(std::string(length, 'k'), NbtValue{std::string(length, 'v')});
    EXPECT_EQ(round_trip(root), root);
  }
}

// A length of 65536 does not fit the two-byte prefix and would be cut to 0, leaving the text to be
// read as further tags. The nested case shows that an error inside an inner compound reaches the
// caller, and the mixed list fails because a list stores one tag for all its elements.
TEST(NbtWriterTest, OverlongTextsAndMixedListsAreRefused) {
  NbtCompound string;
  string.emplace("s", NbtValue{std::string(65536, 'x')});
  NbtCompound nested;
  nested.emplace("c", NbtValue{string});
  NbtCompound name;
  name.emplace(std::string(65536, 'x'), NbtValue{std::int8_t{0}});
  NbtCompound mixed;
  mixed.emplace("l", NbtValue{NbtList{NbtValue{std::int8_t{0}}, NbtValue{std::int16_t{0}}}});
  const std::vector<std::pair<const NbtCompound*, std::string_view>> cases{
      {&string, kNbtStringTooLong}, {&nested, kNbtStringTooLong}, {&name, kNbtNameTooLong}, {&mixed, kNbtMixedList}};
  for (const auto& [root, text] : cases) {
    std::vector<std::uint8_t> out;
    auto written = nbt_write_compound(*root, out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, NbtError::Kind::Invalid);
    EXPECT_EQ(written.error().text, text);
    auto packed = nbt_encode_gzip(*root);
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().text, text);
  }
}

TEST(NbtWriterTest, GzipImageHasAPlainHeaderAndReadsBack) {
  NbtCompound root;
  root.emplace("a", NbtValue{std::int16_t{0x1234}});
  auto packed = nbt_encode_gzip(root);
  ASSERT_TRUE(packed.has_value());
  ASSERT_GE(packed->size(), 10u);
  // Magic, deflate, no flags (so no file name), modification time zero.
  EXPECT_EQ(std::vector<std::uint8_t>(packed->begin(), packed->begin() + 8),
            (std::vector<std::uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0}));
  EXPECT_EQ(gunzip(*packed), Bytes::root().u8(2).text("a").i16(0x1234).u8(0).b);
}

}  // namespace
}  // namespace dravik::core::world
