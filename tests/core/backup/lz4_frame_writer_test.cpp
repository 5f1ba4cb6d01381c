/*
 * Checks that the frame writer, whatever its number of workers, produces the same bytes as a
 * one-shot compression with the backup preferences, and that the lz4 tool can read them. A helper
 * drives the full life of a writer: start on an open descriptor, alternate the two ways of handing
 * over data, finish, destroy, close, then read the file back. A device that refuses writes covers
 * the error path.
 */
#include "core/backup/lz4_frame_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "tests/fixtures/backup_archives.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::backup {
namespace {

using namespace testing;

// Writes `content` through the writer in uneven pieces, half of them read
// straight into the block.
std::string frame_through_writer(const stdfs::path& file, std::string_view content, Lz4WriterOptions options) {
  fs::OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd.valid());
  auto writer = Lz4FrameWriter::start(fd.get(), file.string(), options);
  EXPECT_TRUE(writer.has_value());
  if (!writer) return {};
  std::size_t at = 0;
  for (std::size_t step = 0; at < content.size(); ++step) {
    // Sizes grow with the step, 997, 1128, 1259 and so on, so pieces drift across block
    // boundaries.
    const std::size_t piece = std::min<std::size_t>(content.size() - at, 997 + step * 131 % 70000);
    if (step % 2 == 0) {
      EXPECT_TRUE((*writer)->write(std::span(reinterpret_cast<const std::uint8_t*>(content.data() + at), piece)));
      at += piece;
    } else {
      auto room = (*writer)->reserve();
      // The reserved room may be smaller than the piece. Only n bytes are committed and counted,
      // and the remainder goes out in later steps.
      const std::size_t n = std::min(room.size(), piece);
      std::memcpy(room.data(), content.data() + at, n);
      EXPECT_TRUE((*writer)->commit(n));
      at += n;
    }
  }
  EXPECT_TRUE((*writer)->finish());
  EXPECT_EQ((*writer)->bytes_in(), content.size());
  // The writer was given the raw descriptor, so it is destroyed before the descriptor is closed,
  // and the file is read after both.
  writer->reset();
  EXPECT_TRUE(fd.close());
  return read_file(file);
}

TEST(Lz4FrameWriterTest, BytesEqualTheOneShotFrameOfTheLibrary) {
  std::string random(300000, '\0');
  // A fixed formula keeps the data the same in every run: byte 1 is the low byte of 2654435761 >>
  // 13, which is 0xBB.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string contents[] = {
      "", "x", sample_bytes(kLz4BlockBytes - 1, 1), sample_bytes(kLz4BlockBytes, 2), sample_bytes(kLz4BlockBytes + 1, 3),
      sample_bytes(3 * 1024 * 1024 + 3, 4), std::string(5 * kLz4BlockBytes, '\0'), random};
  // Covers no workers, fewer blocks in flight than workers, and more. The frame may not depend on
  // which block is compressed first.
  const Lz4WriterOptions options[] = {{.workers = 0, .blocks_in_flight = 2}, {.workers = 3, .blocks_in_flight = 2},
                                      {.workers = 4, .blocks_in_flight = 16}};
  tests::TempDir tmp;
  for (const auto& content : contents) {
    const std::string expected = lz4_frame(content, backup_preferences());
    for (const auto& option : options) {
      EXPECT_EQ(frame_through_writer(tmp / "out.lz4", content, option), expected)
          << content.size() << " bytes, " << option.workers << " workers, " << option.blocks_in_flight << " in flight";
    }
  }
}

TEST(Lz4FrameWriterTest, FrameHeaderAndEndMarkAreTheBackupSettings) {
  tests::TempDir tmp;
  const std::string frame = frame_through_writer(tmp / "out.lz4", "hello", {.workers = 2});
  // 11 bytes are the 7-byte header plus the 4-byte end mark, the least that the two substr calls
  // below can work on.
  ASSERT_GE(frame.size(), 11u);
  // 0x60 means format version 1 with independent blocks and no checksums or content size; 0x40
  // means blocks of up to 64 KiB.
  EXPECT_EQ(frame.substr(0, 6), std::string("\x04\x22\x4d\x18\x60\x40", 6)) << "magic, FLG 0x60, BD 0x40";
  EXPECT_EQ(frame.substr(frame.size() - 4), std::string(4, '\0')) << "the end mark, with no checksum after it";
}

TEST(Lz4FrameWriterTest, TheLz4ToolAcceptsTheFrame) {
  tests::TempDir tmp;
  const std::string content = sample_bytes(2 * 1024 * 1024 + 77, 9);
  frame_through_writer(tmp / "out.lz4", content, {.workers = 3});
  EXPECT_EQ(tests::run_shell("lz4 -q -t " + tests::quoted(tmp / "out.lz4")), 0);
  ASSERT_EQ(tests::run_shell("lz4 -q -dc " + tests::quoted(tmp / "out.lz4") + " > " + tests::quoted(tmp / "plain")), 0);
  EXPECT_EQ(read_file(tmp / "plain"), content);
}

TEST(Lz4FrameWriterTest, AWriteFailureIsAnError) {
  // /dev/full opens normally but fails writes with ENOSPC. The error is expected from start
  // itself, before any content is handed over.
  fs::OwnedFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto writer = Lz4FrameWriter::start(fd.get(), "full", {.workers = 2});
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message, "Cannot write the backup archive full: No space left on device");
}

}  // namespace
}  // namespace dravik::core::backup
