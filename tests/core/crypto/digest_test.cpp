/*
 * Checks the hashers against fixed digests by three routes that have to agree: a whole buffer, a
 * stream fed in pieces, and a file on disk. The file tests write `pattern` bytes into a temporary
 * directory for each row of `kFileCases`, hash them by path or by open descriptor, and compare
 * with the row's hex text. The descriptor tests also depend on one descriptor giving the same
 * digest on repeated calls. Failures are expected as error values that compare equal to
 * `std::errc` conditions.
 */
#include "core/crypto/digest.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace dravik::core::crypto {
namespace {

// Digests of zero bytes, used both by the buffer test and by the size 0 row of `kFileCases`, so an
// empty buffer and an empty file must agree.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Bytes (7i + 3) mod 256: no repeats within a block, and every byte value appears.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // Index 0 gives 3, index 36 gives 255 and index 37 wraps to 6. Since 7 and 256 share no factor,
  // the sequence repeats only after 256 bytes. Changing this formula invalidates the digests in
  // `kFileCases`.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
  return out;
}

TEST(DigestTest, BuffersGoldenValues) {
  EXPECT_EQ(sha1_hex(std::string_view("")), kEmptySha1);
  EXPECT_EQ(sha256_hex(std::string_view("")), kEmptySha256);
  EXPECT_EQ(sha1_hex(std::string_view("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  // Goes through the byte container overloads, while the lines above use the text ones.
  const std::vector<std::uint8_t> fox_bytes(fox.begin(), fox.end());
  EXPECT_EQ(sha1_hex(fox_bytes), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  EXPECT_EQ(sha256_hex(fox_bytes), "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  EXPECT_EQ(sha512_hex(std::string_view("")),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(sha512_hex(std::string_view("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(DigestTest, StreamInPiecesEqualsTheWhole) {
  const std::string data = pattern(10000);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  for (const auto algorithm : {DigestAlgorithm::sha1, DigestAlgorithm::sha256, DigestAlgorithm::sha512}) {
    DigestStream stream(algorithm);
    // The piece sizes run 1, 4, 13, 40, 121, 364, 92 and so on, so pieces end at many different
    // places within a hash block. `at` moves on by the old step before the step changes, and the
    // `+ 1` keeps the step from becoming zero, which would loop forever.
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 1001 + 1) {
      stream.update(bytes.subspan(at, std::min(step, bytes.size() - at)));
    }
    // The move comes after the updates and before `finish`, so the partly hashed state has to
    // travel with the object.
    DigestStream moved = std::move(stream);
    const std::string whole = algorithm == DigestAlgorithm::sha1     ? sha1_hex(data)
                              : algorithm == DigestAlgorithm::sha256 ? sha256_hex(data)
                                                                     : sha512_hex(data);
    EXPECT_EQ(moved.finish(), whole);
  }
}

// One row: a length for `pattern` and the digests its bytes must give by every route.
struct FileCase {
  std::size_t size;
  const char* sha1;
  const char* sha256;
};

// Sizes around the 8192-byte read buffer: one short, exactly one buffer, one byte over.
const FileCase kFileCases[] = {
    {0, kEmptySha1, kEmptySha256},
    {1, "9842926af7ca0a8cca12604f945414f07b01e13d", "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
    {8191, "39018e5c9c6764d205e57b60f2d710d9de8f646b",
     "90065d4ee0ee3acc6678a3c87b42616aaf45fde2b893f24c884a5742e3dac8b7"},
    {8192, "4326bd121c08c92450b6e0f34739f1459ebaada0",
     "79a68194a5a1dc354264d70a556ff0a6acf1478d589a98cbb22bbb81fe55b5e5"},
    {8193, "de3430f316c79d091f48e6069d1afa91a147898b",
     "19787211d7c21118d8ac67775e3f478b8b5261aac0df9f4da88acd4a3c6b2392"},
    {20000, "f189252fa8fd47c4fc49e7e6dade4dea77a32f16",
     "576358d0914fe2133920b1c1f46867d49959124d425af9434f431548791cca79"},
};

TEST(HashFileTest, GoldenValuesAroundTheBufferSize) {
  tests::TempDir dir;
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.size);
    const auto path = dir.write("file-" + std::to_string(c.size), pattern(c.size));
    EXPECT_EQ(hash_file_sha1(path), c.sha1);
    EXPECT_EQ(hash_file_sha256(path), c.sha256);
    EXPECT_EQ(hash_file(path, DigestAlgorithm::sha1), c.sha1);
    // Hashing the same bytes in memory separates a wrong golden value from a file reading error.
    EXPECT_EQ(sha1_hex(pattern(c.size)), c.sha1);
  }
}

TEST(HashFileTest, OpenFileIsHashedWholeWithoutMovingItsOffset) {
  tests::TempDir dir;
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.size);
    const auto path = dir.write("open-" + std::to_string(c.size), pattern(c.size));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A starting offset in the middle exposes a hasher that reads from the current position: for
    // 8193 bytes it would skip the first 4096. Sizes 0 and 1 start at offset 0.
    const off_t middle = static_cast<off_t>(c.size / 2);
    ASSERT_EQ(::lseek(fd, middle, SEEK_SET), middle);
    EXPECT_EQ(hash_open_file(fd, DigestAlgorithm::sha1), c.sha1);
    EXPECT_EQ(hash_open_file(fd, DigestAlgorithm::sha256), c.sha256);
    // Seeking by zero from the current position only reports the offset, which must have survived
    // both hashes.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), middle);
    ::close(fd);
  }
  // A bad descriptor gives a failed result, not the digest of no bytes.
  EXPECT_FALSE(hash_open_file(-1, DigestAlgorithm::sha1));
}

TEST(HashFileTest, BoundedDigestCoversUpToTheLimitAndRefusesPastIt) {
  tests::TempDir dir;
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.size);
    const auto path = dir.write("bounded-" + std::to_string(c.size), pattern(c.size));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The result has two layers: the outer one fails on an error, the inner one is empty when the
    // file exceeds the limit. A limit equal to the size is still accepted.
    const auto exact = hash_open_file_within(fd, DigestAlgorithm::sha1, c.size);
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->hex, c.sha1);
    EXPECT_EQ((*exact)->size, c.size);
    // An unsigned 0 minus 1 would wrap to the largest limit, so the empty file has no case past
    // the limit.
    if (c.size > 0) {
      const auto over = hash_open_file_within(fd, DigestAlgorithm::sha1, c.size - 1);
      ASSERT_TRUE(over);
      EXPECT_FALSE(*over) << "one byte past the limit";
    }
    ::close(fd);
  }
}

TEST(HashFileTest, MissingFileGivesNotFound) {
  tests::TempDir dir;
  const auto sha1 = hash_file_sha1(dir / "missing");
  ASSERT_FALSE(sha1.has_value());
  EXPECT_EQ(sha1.error(), std::errc::no_such_file_or_directory);
  const auto sha256 = hash_file_sha256(dir / "missing");
  ASSERT_FALSE(sha256.has_value());
  EXPECT_EQ(sha256.error(), std::errc::no_such_file_or_directory);
}

TEST(HashFileTest, FolderGivesTheReadError) {
  tests::TempDir dir;
  // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
  // later error path than the missing file does.
  const auto digest = hash_file_sha1(dir.path());
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace dravik::core::crypto
