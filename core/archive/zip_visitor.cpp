/*
 * Runs a callback over an archive's entries and reads single entries into memory under a byte cap.
 * for_each_entry rewinds the reader first, so earlier reads do not matter, and ends after the last
 * record, at Stop or at the first error.
 */
#include "core/archive/zip_visitor.hpp"

#include <algorithm>
#include <vector>

namespace dravik::core::archive {

namespace {
constexpr std::size_t kReadChunkBytes = 64 * 1024;
}  // namespace

std::expected<void, ArchiveError> for_each_entry(ZipReader& reader, const EntryVisitor& visit) {
  reader.rewind();
  for (;;) {
    auto entry = reader.next_entry();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return {};
    // The walk's position lives in the reader: a visitor calling next_entry or rewind on it would
    // skip or repeat entries here, while open_entry leaves the position alone.
    auto next = visit(**entry, reader);
    if (!next) return std::unexpected(next.error());
    if (*next == VisitNext::Stop) return {};
  }
}

std::expected<void, ArchiveError> for_each_entry(const std::filesystem::path& archive, const EntryVisitor& visit) {
  auto reader = ZipReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  return for_each_entry(*reader, visit);
}

std::expected<std::string, ArchiveError> read_entry_capped(ZipReader& reader, const ZipEntry& entry,
                                                           std::uint64_t max_bytes) {
  // Also bounds the reserve below, which trusts the declared size.
  if (entry.uncompressed_size > max_bytes)
    return std::unexpected(ArchiveError::payload_ceiling(max_bytes, entry.uncompressed_size));
  auto stream = reader.open_entry(entry);
  if (!stream) return std::unexpected(stream.error());
  std::string content;
  content.reserve(static_cast<std::size_t>(entry.uncompressed_size));
  std::vector<std::uint8_t> chunk(kReadChunkBytes);
  for (;;) {
    // Never ask for more than one byte past the cap: that byte is enough to know it is exceeded.
    const std::uint64_t room = max_bytes - content.size();
    // With a cap of 10 and 10 bytes held, one byte is still asked for: none means the entry ends
    // exactly at the cap.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room + 1));
    auto got = (*stream)->read(std::span<std::uint8_t>(chunk.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    // Checked before appending, so content never outgrows max_bytes and `room` cannot wrap.
    if (*got > room) return std::unexpected(ArchiveError::payload_ceiling(max_bytes, content.size() + *got));
    content.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

}  // namespace dravik::core::archive
