#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// Little-endian fields of ZIP records; `at` must leave room for the field.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// Fills `out` from `offset` of the file; the file ending first is a Malformed
// error ("{what} is cut short"), a failed read an Io error.
std::expected<void, ArchiveError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out,
                                                const std::string& what);

// Up to out.size() bytes from `offset`; 0 at the end of the file. Error: the system's message.
std::expected<std::size_t, std::string> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace dravik::core::archive
