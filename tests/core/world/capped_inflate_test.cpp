/*
 * Tests inflating zlib and gzip data under a limit on the output size, with input from memory,
 * from a file descriptor or from a callback. Data is compressed by a fixture, inflated again and
 * compared with the original, or the kind of error is checked. Going over the cap is reported as
 * its own kind of error, apart from damaged, mismatched or unreadable input.
 */
#include "core/world/capped_inflate.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/deflate_bytes.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

TEST(CappedInflateTest, Streams) {
  std::vector<std::uint8_t> plain(200 * 1024);
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // lost, doubled or shifted block changes the result.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const auto zlib = tests::deflate_bytes(plain, kInflateZlibWindowBits);
  const auto gzip = tests::deflate_bytes(plain, kInflateGzipWindowBits);
  auto trailing = zlib;
  trailing.insert(trailing.end(), {1, 2, 3});

  // With no error set, the output must equal the plain bytes. The cap counts inflated bytes and is
  // inclusive: 204800 bytes pass with a cap of 204800 and fail with 204799. The truncated row
  // loses its last 20 bytes, the checksum among them, so it must not pass as a shorter but
  // complete result.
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
    // The two kinds of error fill different fields: TooLarge carries the cap in count, while a
    // Decompress error carries a text.
    if (*c.error == NbtError::Kind::TooLarge) {
      EXPECT_EQ(got.error().count, static_cast<std::int64_t>(c.cap));
    } else {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

// Past the one-pass size a stream is measured, then inflated again: from
// memory and from a file, the bytes come out whole and the cap still holds.
TEST(CappedInflateTest, LargeStreamsAreMeasuredThenKept) {
  std::vector<std::uint8_t> plain(6 * 1024 * 1024);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 % 253);
  const auto gzip = tests::deflate_bytes(plain, kInflateGzipWindowBits);
  tests::TempDir dir;
  const auto path = dir.path() / "level.dat";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(gzip.data(), 1, gzip.size(), file);
  // Closing writes out what is still buffered; without it the reads below could see a shortened
  // file.
  std::fclose(file);

  for (const std::size_t cap : {plain.size(), plain.size() - 1}) {
    SCOPED_TRACE(cap);
    // Opened anew for each cap, so that each run reads from the start. The test closes the
    // descriptor itself after the call.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto from_file = inflate_capped_fd(fd, kInflateGzipWindowBits, cap);
    ::close(fd);
    auto from_memory = inflate_capped(gzip, kInflateGzipWindowBits, cap);
    // Pointers avoid copying results of 6 MiB, and both sources go through the same checks.
    for (const auto* got : {&from_file, &from_memory}) {
      if (cap == plain.size()) {
        ASSERT_TRUE(got->has_value()) << got->error().describe();
        EXPECT_EQ(**got, plain);
      } else {
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().kind, NbtError::Kind::TooLarge);
        EXPECT_EQ(got->error().count, static_cast<std::int64_t>(cap));
      }
    }
  }
}

TEST(CappedInflateTest, AFailingReadIsReported) {
  // The callback fails on its first call. Its text must arrive unchanged in the error, with the
  // same kind as damaged data.
  auto got = inflate_capped([]() -> InflateInput { return std::unexpected(std::string("disk gone")); },
                            kInflateZlibWindowBits, 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, NbtError::Kind::Decompress);
  EXPECT_EQ(got.error().text, "disk gone");
}

}  // namespace
}  // namespace dravik::core::world
