#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace dravik::core::crypto {

// Everything the mod and pack records keep of a file's content: the three
// digests as lower-case hex, the fingerprint (file_fingerprint_murmur3) and
// the byte count.
struct FileDigests {
  std::string sha1, sha256, sha512;
  std::uint32_t fingerprint = 0;
  std::uint64_t size = 0;
};

// One read pass over the file, constant memory. Blocking: run it on a worker.
// Error: the operating system's error of the open or of the first failing read.
std::expected<FileDigests, std::error_code> digest_file(const std::filesystem::path& path);

}  // namespace dravik::core::crypto
