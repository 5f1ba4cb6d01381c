/*
 * Checks that `digest_file` gives the same size, three SHA digests and fingerprint as the separate
 * hashers give for the same content. Missing files and directories must come back as errors.
 */
#include "core/crypto/file_digests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::crypto {
namespace {

// Each field as the single-purpose hashers give it, for files around the 1 MiB read.
TEST(FileDigestsTest, OnePassGivesWhatEachHasherGives) {
  tests::TempDir dir;
  // The sizes are empty, tiny, exactly one read, and three full reads with 7 bytes left over.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + 3) % 256);
    const auto path = dir.write("f" + std::to_string(size), content);
    const auto digests = digest_file(path);
    ASSERT_TRUE(digests) << size;
    EXPECT_EQ(digests->size, size);
    EXPECT_EQ(digests->sha1, sha1_hex(content));
    EXPECT_EQ(digests->sha256, sha256_hex(content));
    EXPECT_EQ(digests->sha512, sha512_hex(content));
    // The fingerprint is compared with the file based hasher, which drops white space; the SHA
    // digests above cover all bytes.
    EXPECT_EQ(digests->fingerprint, file_fingerprint_murmur3(path).value());
  }
}

TEST(FileDigestsTest, EmptyFileHasTheKnownFingerprint) {
  tests::TempDir dir;
  const auto digests = digest_file(dir.write("empty.jar", ""));
  ASSERT_TRUE(digests);
  // With no content the fingerprint still depends on its seed, so it is not zero.
  EXPECT_EQ(digests->fingerprint, 1364076727u);
  EXPECT_EQ(digests->sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FileDigestsTest, ReadErrorsAreHandedOn) {
  tests::TempDir dir;
  // `error()` may only be asked of a failed result, so both calls rely on `digest_file` failing
  // here.
  EXPECT_EQ(digest_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(digest_file(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace dravik::core::crypto
