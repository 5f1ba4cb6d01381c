/*
 * Pins down the tar headers byte by byte, in the GNU flavour: long names, large sizes, modes,
 * times, checksums, entry names and padding. Expected records are built from literal fields at
 * their offsets and compared with the output for a single header or for the whole prefix that
 * precedes a file's data. A name of up to 100 bytes gives one 512-byte record; the longer names
 * here give three, a long-name header, the name itself and the file's header. No file is needed,
 * since size and time are plain arguments.
 */
#include "core/backup/tar_header.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dravik::core::backup {
namespace {

// A record from literal fields at their offsets; every other byte is NUL.
std::string record(const std::vector<std::pair<std::size_t, std::string_view>>& fields) {
  std::string out(kTarRecordBytes, '\0');
  // Replacing as many bytes as the text has keeps the record at 512 bytes, provided the field fits
  // inside it. Fields with embedded NULs must come as views with an explicit length.
  for (const auto& [at, text] : fields) out.replace(at, text.size(), text);
  return out;
}

std::string bytes_of(const TarRecord& r) { return std::string(r.begin(), r.end()); }

constexpr std::string_view kMagic{"ustar  \0", 8};

TEST(TarHeaderTest, LongNameGoldenBytes) {
  const std::string name = "server/" + std::string(109, 'd') + ".dat";
  ASSERT_EQ(name.size(), 120u);
  // The long-name size is octal 171, that is 121: the 120 bytes of the name and its closing NUL.
  // The file's own header repeats the first 100 bytes and leaves the owner and group fields as
  // NULs, while the long-name header writes them as zeros.
  const std::string expected =
      record({{0, "././@LongLink"}, {100, std::string_view("0000644\0", 8)}, {108, std::string_view("0000000\0", 8)},
              {116, std::string_view("0000000\0", 8)}, {124, std::string_view("00000000171\0", 12)},
              {136, std::string_view("00000000000\0", 12)}, {148, std::string_view("0007772\0", 8)}, {156, "L"},
              {257, kMagic}}) +
      record({{0, name}, {120, std::string_view("\0", 1)}}) +
      record({{0, std::string_view(name).substr(0, 100)}, {100, std::string_view("0000644\0", 8)},
              {124, std::string_view("00000000005\0", 12)}, {136, std::string_view("14524770400\0", 12)},
              {148, std::string_view("0030136\0", 8)}, {156, "0"}, {257, kMagic}});
  EXPECT_EQ(tar_entry_prefix(name, 5, 1700000000, 0644), expected);
}

TEST(TarHeaderTest, Base256SizeGoldenBytes) {
  // The size field is built without a file of that size.
  const std::uint64_t size = (1ULL << 33) + 5;
  // 0x80 marks a binary number, stored big-endian in the bytes after it: 2^33 + 5 is 0x200000005,
  // hence 02 00 00 00 05 at the end.
  const std::string size_field("\x80\0\0\0\0\0\0\x02\0\0\0\x05", 12);
  const std::string expected =
      record({{0, "big.bin"}, {100, std::string_view("0000644\0", 8)}, {124, size_field},
              {136, std::string_view("00000000000\0", 12)}, {148, std::string_view("0005055\0", 8)}, {156, "0"},
              {257, kMagic}});
  EXPECT_EQ(bytes_of(tar_file_header("big.bin", size, 0, 0644)), expected);
  EXPECT_EQ(tar_entry_prefix("big.bin", size, -5, 0644), expected) << "a time before 1970 is stored as 0";
}

// Eleven octal digits hold 33 bits, so 2^33 - 1 is the last value written as text, 77777777777,
// and 2^33 the first in binary form.
TEST(TarHeaderTest, NumberFormsSwitchAtEightGiB) {
  struct Case {
    std::uint64_t value;
    std::string field;
  } cases[] = {
      {0, std::string("00000000000\0", 12)},
      {(1ULL << 33) - 1, std::string("77777777777\0", 12)},
      {1ULL << 33, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {~0ULL, std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
  };
  for (const auto& c : cases) {
    // The time is signed, so the top bit is masked off. For ~0 that changes the value, which is
    // why the time field is compared only below 2^63.
    const auto header =
        bytes_of(tar_file_header("f", c.value, static_cast<std::int64_t>(c.value & 0x7fffffffffffffffULL), 0644));
    EXPECT_EQ(header.substr(124, 12), c.field) << c.value;
    if (c.value < (1ULL << 63)) {
      EXPECT_EQ(header.substr(136, 12), c.field) << "mtime " << c.value;
    }
  }
}

TEST(TarHeaderTest, NameOfExactlyOneHundredBytesNeedsNoLongName) {
  const std::string name(100, 'n');
  const std::string prefix = tar_entry_prefix(name, 0, 0, 0644);
  ASSERT_EQ(prefix.size(), kTarRecordBytes);
  EXPECT_EQ(prefix.substr(0, 100), name) << "the field is full, with no NUL";
  EXPECT_EQ(prefix[100], '0') << "mode follows at once";
  // With 101 bytes the name and its NUL still fit in one data record, so the total is three
  // records.
  EXPECT_EQ(tar_entry_prefix(name + "x", 0, 0, 0644).size(), 3 * kTarRecordBytes) << "long-name header, name, header";
}

TEST(TarHeaderTest, NameFieldStopsAtTheLastWholeCharacter) {
  // 99 ASCII bytes and a two-byte "é": the field holds the 99 only.
  const std::string name = std::string(99, 'a') + "\xc3\xa9" + "tail";
  // The two-byte character takes bytes 99 and 100, and a cut at 100 would keep half of it. The
  // field ends one byte early and is filled with a NUL.
  const std::string prefix = tar_entry_prefix(name, 0, 0, 0644);
  const std::string header = prefix.substr(2 * kTarRecordBytes);
  EXPECT_EQ(header.substr(0, 100), std::string(99, 'a') + '\0');
  EXPECT_EQ(prefix.substr(kTarRecordBytes, name.size() + 1), name + '\0') << "the long name holds it whole";
}

// A file's header keeps its permission bits, never set-user-ID, set-group-ID
// or sticky; the long-name entry before it reads 0644.
TEST(TarHeaderTest, EveryFileKeepsItsPermissionBitsAndTypeZeroWithAValidChecksum) {
  // 0100755 carries the regular-file type bit and 07777 the three special bits; both must come out
  // reduced to the low nine bits.
  const struct {
    std::uint32_t mode;
    std::string_view field;
  } modes[] = {{0644, std::string_view("0000644\0", 8)}, {0755, std::string_view("0000755\0", 8)},
               {0600, std::string_view("0000600\0", 8)}, {0640, std::string_view("0000640\0", 8)},
               {0100755, std::string_view("0000755\0", 8)}, {07777, std::string_view("0000777\0", 8)}};
  for (const auto& m : modes) {
    for (const std::string& name : {std::string("a"), std::string(300, 'z')}) {
      SCOPED_TRACE(m.field);
      const std::string prefix = tar_entry_prefix(name, 12345, 99, m.mode);
      if (name.size() > 100) {
        EXPECT_EQ(prefix.substr(100, 8), std::string("0000644\0", 8));
      }
      // A 300-byte name and its NUL fit in one record, so the file's header starts at byte 1024,
      // after the long-name header and the name.
      const std::string header = prefix.substr(name.size() > 100 ? 2 * kTarRecordBytes : 0);
      EXPECT_EQ(header.substr(100, 8), m.field);
      EXPECT_EQ(header[156], '0');
      unsigned sum = 0;
      // The checksum is taken with its own eight bytes counted as spaces, and over unsigned bytes,
      // so that values above 127 add rather than subtract.
      for (std::size_t i = 0; i < kTarRecordBytes; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
      EXPECT_EQ(std::stoul(header.substr(148, 7), nullptr, 8), sum);
    }
  }
}

// Backslashes become slashes, and a byte that is not valid UTF-8 becomes U+FFFD, which is three
// bytes long.
TEST(TarHeaderTest, EntryNames) {
  struct Case {
    std::string_view path, name;
  } cases[] = {
      {"instance.json", "instance.json"},
      {"server/world/level.dat", "server/world/level.dat"},
      {"server/a\\b", "server/a/b"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"..\\x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tar_entry_name(c.path), c.name) << c.path;
}

TEST(TarHeaderTest, PaddingFillsTheLastRecord) {
  EXPECT_EQ(tar_padding(0), 0u);
  EXPECT_EQ(tar_padding(1), 511u);
  EXPECT_EQ(tar_padding(512), 0u);
  // 2^33 is a multiple of 512, so only the 5 bytes past it count: 512 - 5 = 507.
  EXPECT_EQ(tar_padding((1ULL << 33) + 5), 507u);
}

}  // namespace
}  // namespace dravik::core::backup
