/*
 * Feeds LZ4 frames from temporary files through the frame reader and compares the decoded bytes,
 * or the error sentence, with what is expected. Frames come from the lz4 command-line tool in
 * several settings and from the library through a fixture, the latter also damaged or cut on
 * purpose. One helper opens the file, pulls data until the reader reports zero bytes, and hands
 * back the text or the first error.
 */
#include "core/backup/lz4_frame_reader.hpp"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "tests/fixtures/backup_archives.hpp"
#include "tests/core/export/shell.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::backup {
namespace {

using namespace testing;

// Decodes the whole frame in `file` in reads of odd sizes.
std::expected<std::string, IoError> decode(const stdfs::path& file) {
  fs::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  Lz4FrameReader reader(fd.get());
  std::string out;
  // 7001 divides no LZ4 block size, so reads end inside blocks and the reader has to carry the
  // rest over to the next call.
  std::vector<std::uint8_t> buffer(7001);
  for (;;) {
    auto got = reader.read(buffer);
    // An error drops what was decoded before it, so a frame whose last checksum is wrong yields no
    // content.
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(Lz4FrameReaderTest, ReadsFramesOfEveryBlockSizeAndChecksumSetting) {
  tests::TempDir tmp;
  // Just over 5 MiB, so that even -B7, with blocks of 4 MiB, needs a second block.
  const std::string content = sample_bytes(5 * 1024 * 1024 + 11, 5);
  write_file(tmp / "plain", content);
  const char* settings[] = {"-B4", "-B5 -BX", "-B6 --no-frame-crc", "-B7 --content-size", "-B7 -BX --content-size",
                            "-B4 -BD", "-1", "-9"};
  for (const char* setting : settings) {
    ASSERT_EQ(tests::run_shell(fmt::format("lz4 -q -f {} {} {}", setting, tests::quoted(tmp / "plain"),
                                           tests::quoted(tmp / "framed"))),
              0)
        << setting;
    auto decoded = decode(tmp / "framed");
    ASSERT_TRUE(decoded) << setting << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, content) << setting;
  }
}

TEST(Lz4FrameReaderTest, WhatFollowsTheFrameIsNotRead) {
  tests::TempDir tmp;
  write_file(tmp / "framed", lz4_frame("first", backup_preferences()) + "trailing bytes");
  auto decoded = decode(tmp / "framed");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, "first");
}

TEST(Lz4FrameReaderTest, BrokenFramesAreRefusedWithTheirSentence) {
  const std::string content = sample_bytes(300000, 6);
  LZ4F_preferences_t checked = backup_preferences();
  checked.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  checked.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  const std::string good = lz4_frame(content, checked);
  std::string bad_block = good;
  // The first block's checksum: after the 7-byte header, the size word and the data.
  std::uint32_t first_size = 0;
  std::memcpy(&first_size, good.data() + 7, 4);
  // The mask clears the top bit of the size word, which marks a block stored uncompressed and is
  // not part of the length.
  bad_block[7 + 4 + (first_size & 0x7fffffff)] ^= 0x01;
  std::string bad_content = good;
  // With the content checksum enabled, the frame's last four bytes are that checksum.
  bad_content[good.size() - 1] ^= 0x01;

  // The last 8 bytes of the good frame are the end mark and the content checksum, so cutting 6
  // leaves two bytes of the end mark. The gzip bytes need an explicit length because they contain
  // NULs.
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"empty file", "", "The backup archive is not an LZ4 frame"},
      {"gzip", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + "rest", "The backup archive is not an LZ4 frame"},
      {"cut mid-block", good.substr(0, good.size() / 2), "The backup archive ends in the middle of its LZ4 frame"},
      {"cut before the end mark", good.substr(0, good.size() - 6), "The backup archive ends in the middle of its LZ4 frame"},
      {"bad block checksum", bad_block, "The backup archive's LZ4 frame is damaged: ERROR_blockChecksum_invalid"},
      {"bad content checksum", bad_content, "The backup archive's LZ4 frame is damaged: ERROR_contentChecksum_invalid"},
  };
  tests::TempDir tmp;
  for (const auto& c : cases) {
    write_file(tmp / "framed", c.bytes);
    auto decoded = decode(tmp / "framed");
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace dravik::core::backup
