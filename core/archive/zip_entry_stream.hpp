#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/archive/budgeted_copy.hpp"
#include "core/archive/entry_decoder.hpp"
#include "core/archive/zip_entry.hpp"

namespace dravik::core::archive {

// The compressed bytes of one entry read straight from the archive file,
// bounded to exactly the central directory's compressed size.
class BoundedFileSource final : public CompressedSource {
 public:
  BoundedFileSource(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), remaining_(size) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  // The last read failure of the file itself, kept so it is reported as I/O rather than corruption.
  const std::string& io_failure() const { return io_failure_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::string io_failure_;
};

// Decompressed bytes of one entry. At the end the size and CRC-32 are checked
// against the central directory; a mismatch is a Malformed error. Reads the
// archive through the reader's descriptor, so it must not outlive the reader.
class ZipEntryStream final : public MeteredSource {
 public:
  // The entry's compressed data starts at `data_offset`.
  static std::expected<std::unique_ptr<ZipEntryStream>, ArchiveError> open(int fd, const ZipEntry& entry,
                                                                          std::uint64_t data_offset);

  std::expected<std::size_t, ArchiveError> read(std::span<std::uint8_t> out) override;
  std::uint64_t compressed_consumed() const override;
  std::uint64_t produced() const { return produced_; }

 private:
  ZipEntryStream(int fd, const ZipEntry& entry, std::uint64_t data_offset);
  std::expected<void, ArchiveError> verify_end() const;

  std::string name_;
  std::uint32_t expected_crc_;
  std::uint64_t expected_size_;
  BoundedFileSource source_;
  std::unique_ptr<EntryDecoder> decoder_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
};

}  // namespace dravik::core::archive
