/*
 * Checks that files can be written and copied without spending disk on blocks of zeros. One test
 * feeds a SparseWriter pieces of bytes or counts of zeros, the other hands two open descriptors to
 * copy_keeping_holes; both then look at the result by its path, for its content and for the space
 * it takes. data_block_bytes works out the least disk the content needs, and kBookkeeping is the
 * slack allowed on top of it.
 */
#include "core/fs/sparse_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

using tests::allocated_bytes;
using tests::kMiB;
using tests::read_file;
using tests::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Room for the file system's own blocks of a file in many pieces (extent tree).
constexpr std::uint64_t kBookkeeping = 64 * 1024;

// The span borrows the text, so the string behind it must outlive the write it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The disk a file of this content needs at least: its blocks that hold data.
std::uint64_t data_block_bytes(const std::string& content) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < content.size(); at += kHoleBlock) {
    const std::string_view block = std::string_view(content).substr(at, kHoleBlock);
    // One nonzero byte makes its whole block count, and a short last block counts in full: the two
    // blocks of one_byte_set give one kHoleBlock, and so would ten letters alone.
    if (block.find_first_not_of('\0') != std::string_view::npos) total += kHoleBlock;
  }
  return total;
}

// O_EXCL refuses an existing path, so a target starts empty and no blocks of an earlier case are
// counted. A failure is noted with EXPECT, as ASSERT cannot be used in a function that returns a
// value.
OwnedFd create(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

// Pieces as a writer gets them: bytes, or a count of zeros known to be zeros.
using Piece = std::variant<std::string, std::uint64_t>;

// Whatever the pieces' sizes and alignment, the file reads back as written
// and the only blocks on disk are those holding data.
TEST(SparseWriterTest, WritesOnlyTheBlocksHoldingData) {
  const auto in_pieces = [](const std::string& content, std::size_t piece) {
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < content.size(); at += piece) pieces.emplace_back(content.substr(at, piece));
    return pieces;
  };
  const std::string mixed = std::string(10000, 'a') + std::string(3 * kHoleBlock, '\0') + std::string(5000, 'b') +
                            std::string(9000, '\0');
  std::string one_byte_set(2 * kHoleBlock, '\0');
  // The byte set is the last of the first block, so that block must be stored while the second can
  // stay a hole.
  one_byte_set[kHoleBlock - 1] = 1;
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string content;
  } cases[] = {
      {"nothing", {}, ""},
      {"zeros only, in pieces", in_pieces(std::string(kMiB, '\0'), 8192), std::string(kMiB, '\0')},
      {"data and zeros in unaligned pieces", in_pieces(mixed, 1000), mixed},
      {"data and zeros in one piece", {mixed}, mixed},
      {"zeros told between unaligned data",
       {std::string(100, 'x'), std::uint64_t{kMiB}, std::string(50, 'y'), std::uint64_t{3}},
       std::string(100, 'x') + std::string(kMiB, '\0') + std::string(50, 'y') + std::string(3, '\0')},
      {"a block with one byte set", {one_byte_set}, one_byte_set},
      {"a short file of zeros", {std::string(10, '\0')}, std::string(10, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OwnedFd fd = create(dir / "out");
    SparseWriter writer(fd.get());
    for (const auto& piece : c.pieces) {
      auto done = std::holds_alternative<std::string>(piece) ? writer.write(bytes_of(std::get<std::string>(piece)))
                                                             : writer.write_zeros(std::get<std::uint64_t>(piece));
      ASSERT_TRUE(done) << done.error().message();
    }
    // Zeros told by number count too: the case with unaligned data expects 100 + kMiB + 50 + 3.
    // The file itself is read only after finish().
    EXPECT_EQ(writer.size(), c.content.size());
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(read_file(dir / "out"), c.content);
    // An empty file gets no slack and must take no disk at all. For zeros only, the limit is
    // kBookkeeping alone, 65536 bytes.
    EXPECT_LE(allocated_bytes(dir / "out"), data_block_bytes(c.content) + (c.content.empty() ? 0 : kBookkeeping));
  }
}

// The copy reads back as the source, and takes no more disk than the
// source's data: holes, and blocks of zeros written out, stay off the disk.
TEST(CopyKeepingHolesTest, CopiesTheContentAndOnlyTheBlocksHoldingData) {
  // 307207 bytes without a single zero, ending off any block boundary.
  std::string dense(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<char>('a' + i % 23);
  TempDir dir;
  dir.write("dense", dense);
  dir.write("written zeros", std::string(kMiB, '\0'));
  tests::plant_sparse_file(dir / "sparse", kGiB, "head", "tail");
  {
    OwnedFd middle(::open((dir / "sparse").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(middle.get(), "middle", 6, kGiB / 2 + 1001), 6);
  }
  struct Case {
    const char* source;
    std::uint64_t size;
  } cases[] = {{"dense", dense.size()}, {"dense", 1000}, {"written zeros", kMiB}, {"sparse", kGiB}};
  // The number keeps the targets apart: "dense" is copied twice, the second time cut to its first
  // 1000 bytes, and create refuses a name already there.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.size));
    const auto target = dir / ("copy" + std::to_string(run++));
    OwnedFd from(::open((dir / c.source).c_str(), O_RDONLY | O_CLOEXEC));
    OwnedFd to = create(target);
    auto copied = copy_keeping_holes(from.get(), to.get(), c.size);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, c.size);
    EXPECT_EQ(std::filesystem::file_size(target), c.size);
    if (c.size <= kMiB) {
      const std::string expected = read_file(dir / c.source).substr(0, c.size);
      EXPECT_EQ(read_file(target), expected);
      EXPECT_LE(allocated_bytes(target), data_block_bytes(expected) + kBookkeeping);
    } else {
      EXPECT_EQ(tests::read_at(target, 0, 4), "head");
      // Reads one byte either side of the six written at offset 1001 past the middle. The length 8
      // is given because the literal starts with a zero byte, where a plain conversion would stop.
      EXPECT_EQ(tests::read_at(target, kGiB / 2 + 1000, 8), std::string("\0middle\0", 8));
      EXPECT_EQ(tests::read_at(target, kGiB - 4, 4), "tail");
      EXPECT_LT(allocated_bytes(target), kMiB);
    }
  }
}

}  // namespace
}  // namespace dravik::core::fs
