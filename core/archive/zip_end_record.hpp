#pragma once

#include <cstdint>
#include <expected>

#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// Where the central directory lies, as the end records (classic or ZIP64) say.
struct CentralDirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entry_count = 0;
};

// Finds the End Of Central Directory record (searching back over a comment of
// up to 65535 bytes), follows the ZIP64 locator when there is one, and checks
// that the directory lies inside the file and can hold the entries it claims.
std::expected<CentralDirectoryLocation, ArchiveError> locate_central_directory(int fd, std::uint64_t file_size);

}  // namespace dravik::core::archive
