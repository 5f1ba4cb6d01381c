/*
 * Checks the 32-bit Murmur3 hash, its streaming form, and the file fingerprint, which is that hash
 * with a fixed seed over the content without tabs, line feeds, carriage returns and spaces.
 * `kVectors` feeds both the one-shot and the split stream tests, so they share one set of expected
 * values. The fingerprint tests add what files bring: filtering, read boundaries and read errors.
 * The largest one builds the filtered text itself and uses `murmur3_32` as the reference.
 */
#include "core/crypto/murmur3.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace dravik::core::crypto {
namespace {

// The same number as 0x514E28B7, which `kVectors` lists for empty input with seed 1.
constexpr std::uint32_t kEmptyFingerprint = 1364076727;

// The input is a `std::string` so that it carries its own length; the row of four zero bytes would
// otherwise end at its first byte.
struct MurmurVector {
  std::string input;
  std::uint32_t seed;
  std::uint32_t hash;
};

// Test vectors of MurmurHash3_x86_32 covering every tail length.
const MurmurVector kVectors[] = {
    {"", 0, 0},
    {"", 1, 0x514E28B7},
    {"", 0xffffffff, 0x81F16F39},
    {std::string(4, '\0'), 0, 0x2362F9DE},
    {"\xff\xff\xff\xff", 0, 0x76293B50},
    {"\x21\x43\x65\x87", 0, 0xF55B516B},
    {"\x21\x43\x65", 0, 0x7E4A8634},
    {"\x21\x43", 0, 0xA0F7B07A},
    {"\x21", 0, 0x72661CF4},
    // Tail bytes with the high bit set must be read unsigned.
    {"\x80\x81\xfe", 0, 0xD280F380},
    {"\xfe", 0, 0x45E86E04},
    {"aaaa", 0x9747b28c, 0x5A97808A},
    {"aaa", 0x9747b28c, 0x283E0130},
    {"aa", 0x9747b28c, 0x5D211726},
    {"a", 0x9747b28c, 0x7FA09EA6},
    {"abcd", 0x9747b28c, 0xF0478627},
    {"Hello, world!", 0x9747b28c, 0x24884CBA},
    {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
};

TEST(Murmur3Test, PublishedVectors) {
  for (const MurmurVector& v : kVectors) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(murmur3_32(v.input, v.seed), v.hash);
    // The same bytes as unsigned values must hash alike, which checks that the text overload does
    // not sign-extend bytes such as 0x80.
    const std::vector<std::uint8_t> bytes(v.input.begin(), v.input.end());
    EXPECT_EQ(murmur3_32(bytes, v.seed), v.hash);
  }
}

TEST(Murmur3Test, NoBytesWithSeedOne) { EXPECT_EQ(murmur3_32(std::string_view(""), kFingerprintSeed), kEmptyFingerprint); }

// The name becomes part of the generated test name, so it has to be unique and use only letters,
// digits and underscores.
struct FingerprintCase {
  const char* name;
  std::string content;
  std::uint32_t fingerprint;
};

// Rows with equal fingerprints differ only in removed characters, as " a\tb\r\nc d\n" and "abcd"
// do. The literals around the vertical tab and form feed are split because a hex escape takes in
// every hex digit after it, and "cd" would become part of the number.
const FingerprintCase kFingerprintCases[] = {
    {"empty", "", kEmptyFingerprint},
    {"only_removed_white_space", " \t\r\n  \n", kEmptyFingerprint},
    {"no_white_space", "abcd", 2616542610},
    // Tabs, line feeds, carriage returns and spaces anywhere leave the fingerprint alone...
    {"white_space_removed", " a\tb\r\nc d\n", 2616542610},
    // ...but vertical tab (11) and form feed (12) are content.
    {"vertical_tab_kept", "ab\x0b" "cd", 2177017306},
    {"form_feed_kept", "ab\x0c" "cd", 3145374956},
    {"vertical_tab_alone", "\x0b", 1063438773},
    {"json_reformatted", "{\n  \"id\": 1,\n  \"name\": \"x\"\n}\n", 2707394170},
    {"json_compact", "{\"id\":1,\"name\":\"x\"}", 2707394170},
};

class FingerprintTest : public testing::TestWithParam<FingerprintCase> {};

TEST_P(FingerprintTest, HashesContentWithoutWhiteSpace) {
  tests::TempDir dir;
  const auto path = dir.write("mod.jar", GetParam().content);
  // A failed read holds no value and so cannot compare equal to the number.
  EXPECT_EQ(file_fingerprint_murmur3(path), GetParam().fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Table, FingerprintTest, testing::ValuesIn(kFingerprintCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FingerprintFileTest, LargeFileAcrossReadChunks) {
  // (7i + 3) mod 256 over 20000 bytes, white space bytes included, then filtered.
  std::string content(20000, '\0');
  // White space turns up by itself in this sequence: index 1 gives 10, a line feed. The filter
  // therefore works throughout the file.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + 3) % 256);
  tests::TempDir dir;
  EXPECT_EQ(file_fingerprint_murmur3(dir.write("big.jar", content)), 1813439095u);
}

TEST(Murmur3StreamTest, AnySplitGivesTheOneShotValue) {
  for (const MurmurVector& v : kVectors) {
    const std::vector<std::uint8_t> bytes(v.input.begin(), v.input.end());
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
      // Both cuts may fall on the same place or on an end, so empty pieces are covered too. The 13
      // bytes of "Hello, world!" give 105 splits, including ones that cut a 4-byte block into
      // three parts, which the stream must carry from one update to the next.
      for (std::size_t second = first; second <= bytes.size(); ++second) {
        Murmur3Stream stream(v.seed);
        const std::span all(bytes);
        stream.update(all.first(first));
        stream.update(all.subspan(first, second - first));
        stream.update(all.subspan(second));
        EXPECT_EQ(stream.finish(), v.hash) << v.input << " split at " << first << "," << second;
      }
    }
  }
}

// Content whose white space runs cross the file reader's 64 KiB reads at every offset within a
// block, checked against the in-memory hash of the same bytes with the white space taken out.
TEST(FingerprintFileTest, StreamingMatchesTheInMemoryHashAcrossReadBoundaries) {
  constexpr std::size_t kRead = 64 * 1024;
  constexpr char kWhiteSpace[] = {' ', '\t', '\r', '\n'};
  std::string content;
  // Letters only at first, so the white space written below is all there is to remove. The length
  // of 200704 bytes leaves three read boundaries inside the content.
  for (std::size_t i = 0; content.size() < 3 * kRead + 4096; ++i) content.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t boundary = kRead; boundary < content.size(); boundary += kRead) {
    const std::size_t shift = boundary / kRead;  // a different alignment at each boundary
    // The run reaches 3 plus `shift` bytes to each side: bytes 65532 to 65539 at the first
    // boundary, 131067 to 131076 at the second. Taking the index modulo 4 puts all four characters
    // into each run.
    for (std::size_t at = boundary - 3 - shift; at < boundary + 3 + shift; ++at) content[at] = kWhiteSpace[at % 4];
  }
  // This byte lies inside the second run, so a filter that skips the whole run as one would lose
  // it.
  content[kRead * 2 + 1] = '\x0b';  // vertical tab is content
  std::string kept;
  for (char c : content) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept.push_back(c);
  }
  tests::TempDir dir;
  const auto fingerprint = file_fingerprint_murmur3(dir.write("mod.jar", content));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, murmur3_32(kept, kFingerprintSeed));

  // Pieces of 7 bytes do not line up with the 4-byte blocks or with the file reads, yet must give
  // the same fingerprint.
  FingerprintStream stream;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (std::size_t at = 0; at < bytes.size(); at += 7) stream.update(bytes.subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
  EXPECT_EQ(stream.finish(), *fingerprint);
  // `finish` is valid with no update before it.
  EXPECT_EQ(FingerprintStream().finish(), kEmptyFingerprint);
}

TEST(FingerprintFileTest, ReadErrorsAreHandedOn) {
  tests::TempDir dir;
  const auto missing = file_fingerprint_murmur3(dir / "missing.jar");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  const auto folder = file_fingerprint_murmur3(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace dravik::core::crypto
