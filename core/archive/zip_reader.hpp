#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/archive/archive_error.hpp"
#include "core/archive/zip_end_record.hpp"
#include "core/archive/zip_entry.hpp"
#include "core/archive/zip_entry_stream.hpp"
#include "core/fs/confined_path.hpp"

namespace dravik::core::archive {

// Reads a ZIP archive from its file with positioned reads, never loading it
// whole: the central directory is walked in its own order one record at a
// time, and each entry is streamed on demand. Hostile structure (offsets past
// the file, overlapping entries, a cut central directory, entry counts the
// directory cannot hold) gives Malformed errors. Self-extracting archives with
// a prefix before the first entry are not supported.
class ZipReader {
 public:
  static std::expected<ZipReader, ArchiveError> open(const std::filesystem::path& archive);
  // Reads the archive through `fd` (a regular file or a memfd, read with
  // positioned reads only); `name` stands for it in error messages.
  static std::expected<ZipReader, ArchiveError> open(fs::OwnedFd fd, std::string_view name);

  // What the end record declares.
  std::uint64_t entry_count() const { return directory_.entry_count; }

  // The next central directory record, none after the last.
  std::expected<std::optional<ZipEntry>, ArchiveError> next_entry();
  // Starts the walk over from the first record.
  void rewind();

  // Streams the entry's decompressed bytes. Encrypted entries and unknown
  // methods are refused as "unsupported Zip archive: {}", a bad local header
  // or data overlapping another entry's as "invalid Zip archive: {}".
  std::expected<std::unique_ptr<ZipEntryStream>, ArchiveError> open_entry(const ZipEntry& entry);

 private:
  struct Claim {
    std::uint64_t end = 0;
    std::uint64_t index = 0;
  };

  ZipReader(fs::OwnedFd fd, CentralDirectoryLocation directory);
  std::expected<std::span<const std::uint8_t>, ArchiveError> directory_bytes(std::uint64_t offset, std::size_t length);
  std::expected<void, ArchiveError> claim(const ZipEntry& entry, std::uint64_t end);

  fs::OwnedFd fd_;
  CentralDirectoryLocation directory_;
  std::uint64_t cursor_ = 0;  // offset of the next record within the directory
  std::uint64_t records_read_ = 0;
  std::vector<std::uint8_t> window_;  // a buffered stretch of the directory
  std::uint64_t window_start_ = 0;
  std::map<std::uint64_t, Claim> claims_;  // local header offset -> end of data, by opened entries
};

}  // namespace dravik::core::archive
