/*
 * Finds a ZIP file's central directory by reading the end of the file and searching backwards for
 * the end record. Its classic fields fill the location first; read_zip64() then overwrites them if
 * a ZIP64 locator sits directly before that record. The bounds checks come last, so they apply to
 * whichever values won. File offsets and sizes are compared by subtraction from a known larger
 * value, so that hostile or damaged 64-bit numbers cannot wrap.
 */
#include "core/archive/zip_end_record.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/archive/zip_entry.hpp"
#include "core/archive/zip_io.hpp"

namespace dravik::core::archive {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndSize = 56;
constexpr std::uint64_t kMaxCommentSize = 65535;

constexpr std::string_view kNotZip = "no end of central directory record found; this is not a ZIP archive";
constexpr std::string_view kSplit = "split (multi-part) archives are not supported";
constexpr std::string_view kDirectoryOutside = "the central directory lies outside the file";
constexpr std::string_view kTooManyEntries = "the archive claims {} entries, more than its central directory can hold";
constexpr std::string_view kBadZip64 = "the ZIP64 end record is missing or damaged";

// Offset of the end record inside `tail`: the last one whose comment reaches
// exactly the end of the file, else the last whose comment fits at all.
std::optional<std::size_t> find_end_record(const std::vector<std::uint8_t>& tail) {
  std::optional<std::size_t> loose;
  // Needs a tail of at least 22 bytes, which the caller's size check ensures. The decrement
  // happens in the test, so a 22-byte tail visits just i = 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (le32(tail, i) != kEndSignature) continue;
    const std::size_t comment = le16(tail, i + 20);
    if (i + kEndSize + comment == tail.size()) return i;
    // Going backwards, the first fit is the one nearest the end. It is only kept in reserve,
    // because the signature bytes may also occur inside a comment and an earlier exact match still
    // wins.
    if (!loose && i + kEndSize + comment <= tail.size()) loose = i;
  }
  return loose;
}

// Replaces the classic fields by the ZIP64 end record's when a locator precedes the end record.
std::expected<bool, ArchiveError> read_zip64(int fd, std::uint64_t end_offset, CentralDirectoryLocation& out,
                                             std::uint64_t& directory_limit) {
  // False means there is no ZIP64 data and leaves both output parameters untouched.
  if (end_offset < kZip64LocatorSize) return false;
  std::uint8_t locator[kZip64LocatorSize];
  auto read = read_exact_at(fd, end_offset - kZip64LocatorSize, locator, "the ZIP64 locator");
  if (!read) return std::unexpected(read.error());
  if (le32(locator, 0) != kZip64LocatorSignature) return false;
  // Offset 4 is the disk holding the ZIP64 end record and offset 16 the total number of disks,
  // where both 0 and 1 are accepted.
  if (le32(locator, 4) != 0 || le32(locator, 16) > 1) return std::unexpected(ArchiveError::malformed(std::string(kSplit)));
  const std::uint64_t record_offset = le64(locator, 8);
  // The first test keeps the subtraction in the second from wrapping. With the end record at 1000
  // the locator starts at 980, so the 56-byte record may start at 924 at the latest.
  if (record_offset > end_offset - kZip64LocatorSize || end_offset - kZip64LocatorSize - record_offset < kZip64EndSize)
    return std::unexpected(ArchiveError::malformed(std::string(kBadZip64)));
  std::uint8_t record[kZip64EndSize];
  read = read_exact_at(fd, record_offset, record, "the ZIP64 end record");
  if (!read) return std::unexpected(read.error());
  if (le32(record, 0) != kZip64EndSignature) return std::unexpected(ArchiveError::malformed(std::string(kBadZip64)));
  // Besides the two disk numbers, the entry count on this disk must equal the total count.
  if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32))
    return std::unexpected(ArchiveError::malformed(std::string(kSplit)));
  out.entry_count = le64(record, 32);
  out.size = le64(record, 40);
  out.offset = le64(record, 48);
  // The directory must now end before the ZIP64 record, a tighter bound than the classic end
  // record.
  directory_limit = record_offset;
  return true;
}

}  // namespace

std::expected<CentralDirectoryLocation, ArchiveError> locate_central_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::unexpected(ArchiveError::not_zip_archive(std::string(kNotZip)));
  // At most 22 + 65535 = 65557 bytes, enough for the longest comment; a smaller file is read
  // whole.
  const std::uint64_t tail_size = std::min(file_size, kEndSize + kMaxCommentSize);
  std::vector<std::uint8_t> tail(tail_size);
  auto read = read_exact_at(fd, file_size - tail_size, tail, "the archive's end");
  if (!read) return std::unexpected(read.error());
  auto at = find_end_record(tail);
  if (!at) return std::unexpected(ArchiveError::not_zip_archive(std::string(kNotZip)));
  const std::span<const std::uint8_t> end(tail.data() + *at, kEndSize);
  // Turns the position in the tail into a file offset: in a 100000-byte file the tail starts at
  // 34443, so position 65535 is offset 99978.
  const std::uint64_t end_offset = file_size - tail_size + *at;

  CentralDirectoryLocation location{le32(end, 16), le32(end, 12), le16(end, 10)};
  std::uint64_t directory_limit = end_offset;
  auto zip64 = read_zip64(fd, end_offset, location, directory_limit);
  if (!zip64) return std::unexpected(zip64.error());
  // With ZIP64 the classic disk and count fields are not checked, as they may hold only saturated
  // placeholders; read_zip64() has made the same checks on its own record.
  if (!*zip64) {
    if (le16(end, 4) != 0 || le16(end, 6) != 0 || le16(end, 8) != le16(end, 10))
      return std::unexpected(ArchiveError::malformed(std::string(kSplit)));
  }
  if (location.offset > directory_limit || location.size > directory_limit - location.offset)
    return std::unexpected(ArchiveError::malformed(std::string(kDirectoryOutside)));
  // Each record takes at least 46 bytes, so a 100-byte directory can hold 2 entries and a claim of
  // 3 is refused. This also keeps the count in proportion to the file.
  if (location.entry_count > location.size / kCentralHeaderSize)
    return std::unexpected(ArchiveError::malformed(fmt::format(kTooManyEntries, location.entry_count)));
  return location;
}

}  // namespace dravik::core::archive
