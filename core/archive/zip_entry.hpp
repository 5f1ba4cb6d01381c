#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// One record of the central directory, the authority on names and sizes.
struct ZipEntry {
  std::uint64_t index = 0;         // position in the central directory, from 0
  std::string raw_name;            // the bytes as stored
  std::string name;                // UTF-8: as stored when flag bit 11 is set, else decoded from CP437
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;         // general purpose bit flag
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool is_directory() const;
  // A Unix symbolic link: made on Unix (or macOS) with S_IFLNK in the high half of the attributes.
  bool is_symlink() const;
  // Traditional or strong encryption, or the AES method; such an entry cannot be read.
  bool is_encrypted() const;
  // The Unix st_mode when the entry was made on Unix (or macOS) and carries one.
  std::optional<std::uint32_t> unix_mode() const;
};

inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;

// Parses one central directory record: `header` holds its fixed 46 bytes,
// `variable` the name, extra field and comment that follow. ZIP64 sizes and
// offsets replace the 32-bit fields that are saturated.
std::expected<ZipEntry, ArchiveError> parse_central_record(std::span<const std::uint8_t> header,
                                                           std::span<const std::uint8_t> variable,
                                                           std::uint64_t index);

}  // namespace dravik::core::archive
