/*
 * Walks a ZIP central directory record by record and opens single entries for streaming, all with
 * positioned reads on one owned descriptor. Opening checks for a regular file and locates the
 * directory; next_entry() then moves cursor_ along it through a buffered window, and open_entry()
 * checks an entry's local header and claims its byte range before handing out a stream. The walk
 * and the claims are separate state: rewind() resets the first and keeps the second.
 */
#include "core/archive/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/archive/entry_decoder.hpp"
#include "core/archive/zip_io.hpp"

namespace dravik::core::archive {

namespace {

// The least a window refill asks for, so that many small records share one read.
constexpr std::size_t kWindowBytes = 64 * 1024;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;

constexpr std::string_view kCannotOpen = "Cannot open archive {}: {}";
constexpr std::string_view kNotRegular = "Cannot open archive {}: it is not a regular file";
constexpr std::string_view kDirectoryCut = "the central directory is cut short after {} of {} entries";
constexpr std::string_view kOutsideData = "entry '{}' lies outside the archive's data";
constexpr std::string_view kOverlaps = "entry '{}' overlaps another entry's data";
// An entry that cannot be opened is described in the reader's two forms.
constexpr std::string_view kInvalid = "invalid Zip archive: {}";
constexpr std::string_view kUnsupported = "unsupported Zip archive: {}";
constexpr std::string_view kNoLocalHeader = "Invalid local file header";
constexpr std::string_view kEncrypted = "Password required to decrypt file";
constexpr std::string_view kUnsupportedMethod = "Compression method not supported";

ArchiveError invalid(std::string_view what) { return ArchiveError::malformed(fmt::format(kInvalid, what)); }

}  // namespace

ZipReader::ZipReader(fs::OwnedFd fd, CentralDirectoryLocation directory)
    : fd_(std::move(fd)), directory_(directory) {}

std::expected<ZipReader, ArchiveError> ZipReader::open(const std::filesystem::path& archive) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
  // check in the other overload then refuses it.
  fs::OwnedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(ArchiveError::io(fmt::format(kCannotOpen, archive.native(), std::strerror(errno))));
  return open(std::move(fd), archive.native());
}

std::expected<ZipReader, ArchiveError> ZipReader::open(fs::OwnedFd fd, std::string_view name) {
  struct stat st {};
  // Type and size are taken from the descriptor, not the path, so they describe the file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(ArchiveError::io(fmt::format(kCannotOpen, name, std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ArchiveError::io(fmt::format(kNotRegular, name)));
  auto directory = locate_central_directory(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!directory) return std::unexpected(directory.error());
  return ZipReader(std::move(fd), *directory);
}

void ZipReader::rewind() {
  cursor_ = 0;
  records_read_ = 0;
}

// `length` bytes of the directory from `offset` (relative to its start), which
// the caller has checked lie inside it.
std::expected<std::span<const std::uint8_t>, ArchiveError> ZipReader::directory_bytes(std::uint64_t offset,
                                                                                     std::size_t length) {
  if (offset < window_start_ || offset + length > window_start_ + window_.size()) {
    // Reads ahead, but not past the directory's end: with 100 bytes left, a request for 20 loads
    // 100. The returned span points into window_ and holds only until the next refill.
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(kWindowBytes, length), directory_.size - offset));
    window_.resize(size);
    auto read = read_exact_at(fd_.get(), directory_.offset + offset, window_, "the central directory");
    if (!read) {
      // The failed read may have overwritten part of the buffer, so it is emptied and the next
      // request reads again.
      window_.clear();
      return std::unexpected(read.error());
    }
    window_start_ = offset;
  }
  return std::span<const std::uint8_t>(window_.data() + (offset - window_start_), length);
}

std::expected<std::optional<ZipEntry>, ArchiveError> ZipReader::next_entry() {
  // The declared count ends the walk, and further calls go on answering none until rewind().
  if (records_read_ >= directory_.entry_count) return std::nullopt;
  auto cut = [&] {
    return std::unexpected(ArchiveError::malformed(fmt::format(kDirectoryCut, records_read_, directory_.entry_count)));
  };
  // cursor_ never exceeds the directory size, so this subtraction cannot wrap; cursor_ +
  // kCentralHeaderSize is not compared directly for the same reason.
  if (directory_.size - cursor_ < kCentralHeaderSize) return cut();
  auto header = directory_bytes(cursor_, kCentralHeaderSize);
  if (!header) return std::unexpected(header.error());
  // Copied because fetching the variable part may refill window_ and leave the header span
  // dangling.
  const std::vector<std::uint8_t> fixed(header->begin(), header->end());
  // Lengths of the name, extra field and comment, 16 bits each: up to 196,605 bytes together, more
  // than kWindowBytes, which is why directory_bytes may have to load a longer stretch.
  const std::uint64_t variable_length =
      static_cast<std::uint64_t>(le16(fixed, 28)) + le16(fixed, 30) + le16(fixed, 32);
  if (directory_.size - cursor_ - kCentralHeaderSize < variable_length) return cut();
  auto variable = directory_bytes(cursor_ + kCentralHeaderSize, static_cast<std::size_t>(variable_length));
  if (!variable) return std::unexpected(variable.error());
  auto entry = parse_central_record(fixed, *variable, records_read_);
  if (!entry) return std::unexpected(entry.error());
  // Entry data lies before the central directory; anything else is a lie.
  if (entry->local_header_offset > directory_.offset ||
      entry->compressed_size > directory_.offset - entry->local_header_offset)
    return std::unexpected(ArchiveError::malformed(fmt::format(kOutsideData, entry->name)));
  // The position moves only after every check has passed, so a call that fails leaves the walk on
  // the same record.
  cursor_ += kCentralHeaderSize + variable_length;
  ++records_read_;
  return std::move(*entry);
}

// Records start to end (exclusive) as this entry's bytes. Accepted claims never overlap, so
// checking the nearest one on each side is enough. With 100 to 200 claimed, 150 to 250 fails on
// the claim before it, 50 to 120 on the claim after it, and 200 to 300 is accepted.
std::expected<void, ArchiveError> ZipReader::claim(const ZipEntry& entry, std::uint64_t end) {
  const std::uint64_t start = entry.local_header_offset;
  auto same = claims_.find(start);
  if (same != claims_.end()) {
    // The index tells a repeated open of one entry, which is allowed, from a second directory
    // record pointing at the same local header.
    if (same->second.index == entry.index && same->second.end == end) return {};
    return std::unexpected(invalid(fmt::format(kOverlaps, entry.name)));
  }
  auto after = claims_.upper_bound(start);
  if (after != claims_.end() && after->first < end) return std::unexpected(invalid(fmt::format(kOverlaps, entry.name)));
  if (after != claims_.begin() && std::prev(after)->second.end > start)
    return std::unexpected(invalid(fmt::format(kOverlaps, entry.name)));
  claims_.emplace(start, Claim{end, entry.index});
  return {};
}

// Changes claims_ without a lock, so calls on one reader must not run at the same time.
std::expected<std::unique_ptr<ZipEntryStream>, ArchiveError> ZipReader::open_entry(const ZipEntry& entry) {
  if (entry.is_encrypted()) return std::unexpected(ArchiveError::malformed(fmt::format(kUnsupported, kEncrypted)));
  const std::uint64_t start = entry.local_header_offset;
  // next_entry accepts a header starting anywhere up to the directory; here its fixed part must
  // fit as well. The first test keeps the subtraction from wrapping.
  if (start > directory_.offset || directory_.offset - start < kLocalHeaderSize)
    return std::unexpected(invalid(fmt::format(kOutsideData, entry.name)));
  std::uint8_t local[kLocalHeaderSize];
  auto read = read_exact_at(fd_.get(), start, local, fmt::format("the local header of entry '{}'", entry.name));
  if (!read) {
    // A header cut short is the archive's fault and gets the "invalid" wording; a failed read
    // passes through as the Io error it is.
    if (read.error().kind == ArchiveError::Kind::Malformed) return std::unexpected(invalid(read.error().text));
    return std::unexpected(read.error());
  }
  if (le32(local, 0) != kLocalHeaderSignature) return std::unexpected(invalid(kNoLocalHeader));
  // The local name and extra field may differ in length from the central copy.
  const std::uint64_t data_start = start + kLocalHeaderSize + le16(local, 26) + le16(local, 28);
  // The local name and extra field push the data further than next_entry could know, so the end is
  // checked again. With the directory at 1,000, an entry at 900 with 80 compressed bytes passes
  // there, but a 10-byte local name moves its data to 940 and leaves room for only 60.
  if (data_start > directory_.offset || entry.compressed_size > directory_.offset - data_start)
    return std::unexpected(invalid(fmt::format(kOutsideData, entry.name)));
  if (!has_entry_decoder(entry.method))
    return std::unexpected(ArchiveError::malformed(fmt::format(kUnsupported, kUnsupportedMethod)));
  // Comes after the refusals above, so an entry they turn away claims nothing. The claim stays
  // even if opening the stream then fails.
  auto claimed = claim(entry, data_start + entry.compressed_size);
  if (!claimed) return std::unexpected(claimed.error());
  auto stream = ZipEntryStream::open(fd_.get(), entry, data_start);
  if (!stream && stream.error().kind == ArchiveError::Kind::Malformed)
    return std::unexpected(invalid(stream.error().text));
  return stream;
}

}  // namespace dravik::core::archive
