/*
 * Computes three SHA digests, the fingerprint and the size of a file in a single read loop. Each
 * chunk goes to all four streams before the next read overwrites the buffer, and the streams are
 * finished once, after a read of 0 bytes. An open or read error drops the partial results.
 */
#include "core/crypto/file_digests.hpp"

#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "core/crypto/read_only_file.hpp"

namespace dravik::core::crypto {
namespace {

// Large reads keep the per-call cost of the four hashes small against their work.
constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

std::expected<FileDigests, std::error_code> digest_file(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  DigestStream sha1(DigestAlgorithm::sha1);
  DigestStream sha256(DigestAlgorithm::sha256);
  DigestStream sha512(DigestAlgorithm::sha512);
  FingerprintStream fingerprint;
  // A mebibyte is a lot for a thread's stack, so the buffer lives on the heap.
  std::vector<std::uint8_t> buffer(kReadBytes);
  FileDigests digests;
  while (true) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), *got);
    sha1.update(chunk);
    sha256.update(chunk);
    sha512.update(chunk);
    fingerprint.update(chunk);
    // Counts white space too, unlike the length mixed into the fingerprint.
    digests.size += *got;
  }
  digests.sha1 = sha1.finish();
  digests.sha256 = sha256.finish();
  digests.sha512 = sha512.finish();
  digests.fingerprint = fingerprint.finish();
  return digests;
}

}  // namespace dravik::core::crypto
