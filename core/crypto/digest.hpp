#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::core::crypto {

enum class DigestAlgorithm { sha1, sha256, sha512 };

// Digests of bytes in memory as lower-case hex: 40 characters for SHA-1, 64 for SHA-256, 128 for
// SHA-512.
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::span<const std::uint8_t> bytes);
std::string sha512_hex(std::string_view bytes);

// A digest fed in pieces, for reading a file once into several digests.
class DigestStream {
 public:
  explicit DigestStream(DigestAlgorithm algorithm);
  ~DigestStream();
  DigestStream(DigestStream&& other) noexcept;
  DigestStream& operator=(DigestStream&& other) noexcept;
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Lower-case hex of everything fed; the stream is used up.
  std::string finish();

 private:
  void* context_;  // the library's digest context
};

// Digest of a file's content as lower-case hex. The file is read once, front to back, through one
// 8192-byte buffer, so memory stays constant whatever its size. These block: run them on a worker.
// Error: the operating system's error of the first failing open or read, unchanged (no retries).
std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path, DigestAlgorithm algorithm);
std::expected<std::string, std::error_code> hash_file_sha1(const std::filesystem::path& path);
std::expected<std::string, std::error_code> hash_file_sha256(const std::filesystem::path& path);

// Digest of the whole content of an open file, read from its start with pread, so the descriptor's
// own offset stays where it was (the same descriptor can be sent afterwards). Blocking.
std::expected<std::string, std::error_code> hash_open_file(int descriptor, DigestAlgorithm algorithm);

// A digest with the number of bytes it covers.
struct SizedDigest {
  std::string hex;
  std::uint64_t size = 0;
};

// Like hash_open_file, but reads at most `limit` + 1 bytes: none when the file
// holds more than `limit` (a file that grows while it is read included).
std::expected<std::optional<SizedDigest>, std::error_code> hash_open_file_within(int descriptor,
                                                                                DigestAlgorithm algorithm,
                                                                                std::uint64_t limit);

}  // namespace dravik::core::crypto
