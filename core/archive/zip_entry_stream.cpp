/*
 * Streams one entry's decompressed bytes while checking them against the central directory. The
 * decoder pulls compressed bytes from BoundedFileSource, and ZipEntryStream::read() counts and
 * checksums what comes out before handing it on. Size and CRC-32 are known to match only once
 * read() has returned 0, so callers must read to the end before relying on the data.
 */
#include "core/archive/zip_entry_stream.hpp"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/archive/zip_io.hpp"

namespace dravik::core::archive {

namespace {
constexpr std::string_view kArchiveEnded = "the archive ends inside an entry's data";
constexpr std::string_view kReadFailed = "Cannot read the archive: {}";
constexpr std::string_view kDecodeFailed = "entry '{}': {}";
constexpr std::string_view kSizeMismatch = "entry '{}' holds {} bytes, but the archive declares {}";
constexpr std::string_view kSizeExceeded = "entry '{}' holds more than the {} bytes the archive declares";
constexpr std::string_view kCrcMismatch = "entry '{}' fails its CRC-32 check";
}  // namespace

std::expected<std::size_t, std::string> BoundedFileSource::read(std::span<std::uint8_t> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  // The minimum is taken in 64 bits before narrowing, so a large remainder is not truncated where
  // size_t is smaller.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  auto got = read_some_at(fd_, offset_, out.first(want));
  if (!got) {
    // The decoder passes errors on as bare text, so this copy lets ZipEntryStream::read() tell a
    // failed file read from bad data.
    io_failure_ = got.error();
    return std::unexpected(got.error());
  }
  // The file ended while the entry still had bytes to come. No I/O failure is recorded, so this is
  // reported as a malformed archive.
  if (*got == 0) return std::unexpected(std::string(kArchiveEnded));
  offset_ += *got;
  remaining_ -= *got;
  return *got;
}

ZipEntryStream::ZipEntryStream(int fd, const ZipEntry& entry, std::uint64_t data_offset)
    : name_(entry.name),
      expected_crc_(entry.crc32),
      expected_size_(entry.uncompressed_size),
      source_(fd, data_offset, entry.compressed_size) {}

std::expected<std::unique_ptr<ZipEntryStream>, ArchiveError> ZipEntryStream::open(int fd, const ZipEntry& entry,
                                                                                  std::uint64_t data_offset) {
  // The stream must exist before its decoder, which is given a reference to source_. On the heap
  // that member keeps its address when the unique_ptr moves.
  std::unique_ptr<ZipEntryStream> stream(new ZipEntryStream(fd, entry, data_offset));
  auto decoder = make_entry_decoder(entry.method, entry.flags, entry.uncompressed_size, stream->source_);
  if (!decoder) return std::unexpected(ArchiveError::malformed(fmt::format(kDecodeFailed, entry.name, decoder.error())));
  stream->decoder_ = std::move(*decoder);
  return stream;
}

std::expected<std::size_t, ArchiveError> ZipEntryStream::read(std::span<std::uint8_t> out) {
  if (finished_ || out.empty()) return 0;
  // One byte past the declared size is enough to know the entry lies, so the
  // decoder is never asked for more and nothing past the size is handed on.
  const std::uint64_t left = expected_size_ - std::min(produced_, expected_size_);
  // With 10 bytes declared and 8 produced, a 4096-byte buffer is cut to 3. The comparison ensures
  // that left + 1 still fits the buffer.
  if (left < out.size()) out = out.first(static_cast<std::size_t>(left) + 1);
  auto got = decoder_->read(out);
  if (!got) {
    if (!source_.io_failure().empty())
      return std::unexpected(ArchiveError::io(fmt::format(kReadFailed, source_.io_failure())));
    return std::unexpected(ArchiveError::malformed(fmt::format(kDecodeFailed, name_, got.error())));
  }
  if (*got == 0) {
    // Set before the check, so a mismatch is reported once and later calls return 0.
    finished_ = true;
    auto verified = verify_end();
    if (!verified) return std::unexpected(verified.error());
    return 0;
  }
  produced_ += *got;
  // In that example 3 bytes bring the total to 11. The whole chunk is refused, including its 2
  // bytes within the declared size.
  if (produced_ > expected_size_) {
    finished_ = true;
    return std::unexpected(ArchiveError::malformed(fmt::format(kSizeExceeded, name_, expected_size_)));
  }
  // Continues from the previous chunk's value, so the final result covers the output in order,
  // however it was split.
  crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), *got));
  return *got;
}

std::uint64_t ZipEntryStream::compressed_consumed() const { return decoder_->compressed_consumed(); }

std::expected<void, ArchiveError> ZipEntryStream::verify_end() const {
  // An excess has already failed in read(), so a mismatch here means too few bytes. Testing size
  // first reports a short entry as such and not as a CRC failure.
  if (produced_ != expected_size_)
    return std::unexpected(ArchiveError::malformed(fmt::format(kSizeMismatch, name_, produced_, expected_size_)));
  if (crc_ != expected_crc_) return std::unexpected(ArchiveError::malformed(fmt::format(kCrcMismatch, name_)));
  return {};
}

}  // namespace dravik::core::archive
