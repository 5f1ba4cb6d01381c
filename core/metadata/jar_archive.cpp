/*
 * Opens a jar as a zip archive, finds entries by name and reads their content up to a size cap.
 * Opening and finding share one reader with a single position, so each scan for a name starts with
 * a rewind.
 */
#include "core/metadata/jar_archive.hpp"

#include <algorithm>
#include <array>

namespace dravik::core::metadata {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::expected<JarArchive, archive::ArchiveError> JarArchive::open(fs::OwnedFd fd, std::string_view name) {
  auto reader = archive::ZipReader::open(std::move(fd), name);
  if (!reader) return std::unexpected(reader.error());
  // A directory that cannot be walked to its end makes the archive unreadable.
  for (;;) {
    auto entry = reader->next_entry();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
  }
  // The walk above left the reader at the end of the directory.
  reader->rewind();
  return JarArchive(std::move(*reader));
}

std::optional<archive::ZipEntry> JarArchive::find(std::string_view name) {
  reader_.rewind();
  for (;;) {
    auto entry = reader_.next_entry();
    if (!entry || !*entry) return std::nullopt;
    // An entry that doesn't open is passed over, so a later one of the same name can still match.
    // A read error ends the search like a missing name.
    if ((*entry)->name == name && !(*entry)->is_directory() && reader_.open_entry(**entry)) return std::move(**entry);
  }
}

std::expected<std::string, std::string> JarArchive::read_prefix(const archive::ZipEntry& entry, std::size_t cap,
                                                                std::string* partial) {
  auto stream = reader_.open_entry(entry);
  if (!stream) return std::unexpected(archive::fmt_archive_error(stream.error()));
  return read_stream_prefix(**stream, cap, partial);
}

std::expected<std::string, std::string> read_stream_prefix(archive::ZipEntryStream& stream, std::size_t cap,
                                                           std::string* partial) {
  std::string out;
  std::array<std::uint8_t, kChunk> buffer{};
  while (out.size() < cap) {
    // Limits the last read so the result never exceeds cap: with 100000, full reads take 65536 and
    // then 34464 bytes.
    const std::size_t want = std::min(buffer.size(), cap - out.size());
    auto got = stream.read(std::span(buffer.data(), want));
    if (!got) {
      // On a failed read the caller can still get the bytes read so far; on success partial is
      // left untouched.
      if (partial) *partial = std::move(out);
      return std::unexpected(archive::fmt_archive_error(got.error()));
    }
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

}  // namespace dravik::core::metadata
