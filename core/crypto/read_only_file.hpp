#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace dravik::core::crypto {

// A file opened for reading that reports the operating system's errors unchanged, so callers
// can hand them on (not found, permission denied, is a directory, ...).
class ReadOnlyFile {
 public:
  static std::expected<ReadOnlyFile, std::error_code> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Up to out.size() bytes; 0 at the end of the file. A read of a folder fails with EISDIR.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);

  // Everything from the current position to the end.
  std::expected<std::string, std::error_code> read_rest();

 private:
  explicit ReadOnlyFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace dravik::core::crypto
