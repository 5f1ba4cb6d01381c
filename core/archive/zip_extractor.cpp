#include "core/archive/zip_extractor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/archive/archive_path.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/fs/confined_path.hpp"

namespace dravik::core::archive {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFolderMode = 0755;
constexpr std::uint32_t kAnyExecuteBit = 0111;

constexpr std::string_view kWriteFailed = "Cannot write {}: {}";

ArchiveError from_confine(const fs::ConfineError& error, const ZipEntry& entry) {
  if (error.escapes) return ArchiveError::zip_slip(entry.name);
  return ArchiveError::io(error.message);
}

std::expected<void, ArchiveError> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ArchiveError::io(fmt::format(kWriteFailed, name, std::strerror(n < 0 ? errno : EIO))));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

mode_t file_mode_of(const ZipEntry& entry) {
  auto mode = entry.unix_mode();
  return mode && (*mode & kAnyExecuteBit) ? kExecutableMode : kFileMode;
}

std::expected<std::uint64_t, ArchiveError> write_entry(ZipReader& reader, const ZipEntry& entry,
                                                       const std::filesystem::path& root,
                                                       const std::filesystem::path& rel, ArchiveBudget& budget) {
  auto stream = reader.open_entry(entry);
  if (!stream) return std::unexpected(stream.error());
  const mode_t mode = entry.is_symlink() ? kFileMode : file_mode_of(entry);
  auto file = fs::open_beneath_for_writing(root, rel, fs::WriteDisposition::Replace, mode);
  if (!file) return std::unexpected(from_confine(file.error(), entry));
  const ChunkSink sink = [&](std::span<const std::uint8_t> chunk) { return write_all(file->get(), chunk, entry.name); };
  auto copied = copy_within_budget(**stream, sink, budget, entry_ratio_limit(budget.max_compression_ratio, entry.name));
  if (!copied) return copied;
  auto closed = file->close();
  if (!closed) return std::unexpected(ArchiveError::io(fmt::format(kWriteFailed, entry.name, closed.error().message())));
  return copied;
}

// One entry, in the order the budget expects: count, path, declared sizes, then the data.
std::expected<void, ArchiveError> extract_entry(ZipReader& reader, const ZipEntry& entry,
                                                const std::filesystem::path& root, ArchiveBudget& budget,
                                                const LinkPolicy& links, ExtractSummary& summary) {
  auto counted = count_archive_entry(*budget.counters, budget.max_file_entries);
  if (!counted) return counted;
  auto rel = normalize_archive_path(entry.name);
  if (!rel) return std::unexpected(ArchiveError::zip_slip(entry.name));
  auto declared = check_archive_entry(budget, entry.name, entry.uncompressed_size, entry.compressed_size);
  if (!declared) return declared;

  if (entry.is_symlink() && links.action == LinkPolicy::Action::Refuse)
    return std::unexpected(links.refusal ? links.refusal(entry.name) : ArchiveError::dangerous_link(entry.name));
  if (entry.is_directory()) {
    auto made = fs::create_directories_beneath(root, *rel, kFolderMode);
    if (!made) return std::unexpected(from_confine(made.error(), entry));
    ++summary.folders;
    return {};
  }
  auto written = write_entry(reader, entry, root, *rel, budget);
  if (!written) return std::unexpected(written.error());
  ++summary.files;
  summary.bytes_written += *written;
  return {};
}

}  // namespace

std::expected<ExtractSummary, ArchiveError> extract_zip(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target, ArchiveBudget& budget,
                                                        const LinkPolicy& links) {
  auto root = canonicalize_or_create_dir(target);
  if (!root) return std::unexpected(ArchiveError::io(root.error()));
  auto reader = ZipReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  ExtractSummary summary;
  for (;;) {
    auto entry = reader->next_entry();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return summary;
    auto done = extract_entry(*reader, **entry, *root, budget, links, summary);
    if (!done) return std::unexpected(done.error());
  }
}

std::expected<ExtractSummary, ArchiveError> extract_zip(ZipReader& reader, const std::filesystem::path& target,
                                                        ArchiveBudget& budget, const LinkPolicy& links,
                                                        const ExtractOptions&) {
  auto root = canonicalize_or_create_dir(target);
  if (!root) return std::unexpected(ArchiveError::io(root.error()));
  ExtractSummary summary;
  for (;;) {
    auto entry = reader.next_entry();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return summary;
    auto done = extract_entry(reader, **entry, *root, budget, links, summary);
    if (!done) return std::unexpected(done.error());
  }
}

}  // namespace dravik::core::archive
