/*
 * Lays files and links out as tar entries and feeds them to the LZ4 frame writer. For a file,
 * add_file writes the headers, then copy moves the content, then zeros fills it up to whole
 * records. The header promises a size before the content is read, so the later steps keep to that
 * size whatever the file does meanwhile. An error can leave an entry half written, so the stream
 * cannot be continued after one; finish is called once, after the last entry.
 */
#include "core/backup/tar_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/archive/archive_path.hpp"
#include "core/backup/tar_header.hpp"
#include "core/log/logging.hpp"

namespace dravik::core::backup {

namespace {

constexpr std::string_view kTarLogTarget = "dravik_core::backup";
constexpr std::string_view kFileReadFailed = "Cannot read {}: {}";
constexpr std::size_t kEndRecords = 2;

std::expected<ssize_t, IoError> read_some(int fd, std::uint8_t* into, std::size_t size, std::string_view label) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    const int err = errno;
    return std::unexpected(IoError{fmt::format(kFileReadFailed, label, std::strerror(err)),
                                   std::error_code(err, std::generic_category())});
  }
}

}  // namespace

std::expected<void, IoError> TarWriter::zeros(std::uint64_t count) {
  // Goes block by block, since reserve gives at most what is left of the current one.
  while (count > 0) {
    auto room = frame_.reserve();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), count));
    std::memset(room.data(), 0, n);
    auto committed = frame_.commit(n);
    if (!committed) return committed;
    count -= n;
  }
  return {};
}

// Reads straight into the frame's block; returns how many bytes the file held.
std::expected<std::uint64_t, IoError> TarWriter::copy(int fd, std::uint64_t size, std::string_view label) {
  std::uint64_t copied = 0;
  while (copied < size) {
    auto room = frame_.reserve();
    // Never asks for more than the promised size, so a file that is growing cannot push its entry
    // past the header's count.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size - copied));
    auto got = read_some(fd, room.data(), want, label);
    if (!got) return std::unexpected(got.error());
    // The file ended early; the short count tells add_file how much to pad.
    if (*got == 0) break;
    auto committed = frame_.commit(static_cast<std::size_t>(*got));
    if (!committed) return std::unexpected(committed.error());
    copied += static_cast<std::uint64_t>(*got);
  }
  return copied;
}

std::expected<TarWriter::Added, IoError> TarWriter::add_file(int fd, std::string_view name, std::uint64_t size,
                                                             std::int64_t mtime, std::uint32_t mode,
                                                             std::string_view label) {
  const auto log = core::log::logger(kTarLogTarget);
  // Checked before anything is written, so a skipped entry leaves no trace in the stream.
  if (!archive::is_safe_archive_path(name)) return Added::Skipped;
  const std::string prefix = tar_entry_prefix(name, size, mtime, mode);
  auto written = frame_.write(std::span(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()));
  if (!written) return std::unexpected(written.error());
  auto copied = copy(fd, size, label);
  if (!copied) return std::unexpected(copied.error());
  // A file listed at 1000 bytes that now holds 600 gets 400 zeros here, then the usual 24 that
  // fill its second record. Without them the next header would be read from the wrong place.
  if (*copied < size) {
    log->warn("{} shrank from {} to {} bytes while it was archived; its entry is padded with zeros", label, size,
              *copied);
    auto padded = zeros(size - *copied);
    if (!padded) return std::unexpected(padded.error());
  } else {
    // One byte past the promised size is enough to show growth; it is read into a local and never
    // reaches the archive.
    std::uint8_t probe = 0;
    auto more = read_some(fd, &probe, 1, label);
    if (!more) return std::unexpected(more.error());
    if (*more > 0) log->warn("{} grew past {} bytes while it was archived; its entry holds the first {}", label, size, size);
  }
  auto padded = zeros(tar_padding(size));
  if (!padded) return std::unexpected(padded.error());
  return Added::Written;
}

std::expected<TarWriter::Added, IoError> TarWriter::add_symlink(std::string_view name, std::string_view target,
                                                                std::int64_t mtime) {
  // A link has no content, so its headers are the whole entry and no padding follows.
  if (!archive::is_safe_archive_path(name)) return Added::Skipped;
  const std::string entry = tar_symlink_entry(name, target, mtime);
  auto written = frame_.write(std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
  if (!written) return std::unexpected(written.error());
  return Added::Written;
}

std::expected<void, IoError> TarWriter::finish() {
  // Goes through the frame as content, so it must come before the frame is closed.
  auto ended = zeros(kEndRecords * kTarRecordBytes);
  if (!ended) return ended;
  return frame_.finish();
}

}  // namespace dravik::core::backup
