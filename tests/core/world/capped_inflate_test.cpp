#include "core/world/capped_inflate.hpp"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/deflate_bytes.hpp"

namespace dravik::core::world {
namespace {

TEST(CappedInflateTest, Streams) {
  std::vector<std::uint8_t> plain(200 * 1024);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const auto zlib = tests::deflate_bytes(plain, kInflateZlibWindowBits);
  const auto gzip = tests::deflate_bytes(plain, kInflateGzipWindowBits);
  auto trailing = zlib;
  trailing.insert(trailing.end(), {1, 2, 3});

  const struct {
    const char* name;
    std::vector<std::uint8_t> packed;
    int window_bits;
    std::size_t cap;
    std::optional<NbtError::Kind> error;
  } cases[] = {
      {"zlib", zlib, kInflateZlibWindowBits, plain.size(), std::nullopt},
      {"gzip", gzip, kInflateGzipWindowBits, plain.size(), std::nullopt},
      {"bytes after the end are ignored", trailing, kInflateZlibWindowBits, plain.size(), std::nullopt},
      {"one byte past the cap", zlib, kInflateZlibWindowBits, plain.size() - 1, NbtError::Kind::TooLarge},
      {"gzip where zlib is expected", gzip, kInflateZlibWindowBits, plain.size(), NbtError::Kind::Decompress},
      {"zlib where gzip is expected", zlib, kInflateGzipWindowBits, plain.size(), NbtError::Kind::Decompress},
      {"truncated", std::vector<std::uint8_t>(zlib.begin(), zlib.end() - 20), kInflateZlibWindowBits, plain.size(),
       NbtError::Kind::Decompress},
      {"empty", {}, kInflateZlibWindowBits, plain.size(), NbtError::Kind::Decompress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inflate_capped(c.packed, c.window_bits, c.cap);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().describe();
      EXPECT_EQ(*got, plain);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.error);
    if (*c.error == NbtError::Kind::TooLarge) {
      EXPECT_EQ(got.error().count, static_cast<std::int64_t>(c.cap));
    } else {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

TEST(CappedInflateTest, AFailingReadIsReported) {
  auto got = inflate_capped([]() -> InflateInput { return std::unexpected(std::string("disk gone")); },
                            kInflateZlibWindowBits, 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NbtError::Kind::Decompress);
  EXPECT_EQ(got.error().text, "disk gone");
}

}  // namespace
}  // namespace dravik::core::world
