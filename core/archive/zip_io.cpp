/*
 * Reads at given file offsets without moving the descriptor's own position: read_exact_at calls
 * read_some_at until the span is full, turning its error text into an Io error and an early end of
 * file into Malformed.
 */
#include "core/archive/zip_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace dravik::core::archive {

namespace {
constexpr std::string_view kCutShort = "{} is cut short";
constexpr std::string_view kReadFailed = "Cannot read the archive: {}";
}  // namespace

std::expected<std::size_t, std::string> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  // An offset past off_t's maximum would not survive the cast below, so it reads as the end of the
  // file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<void, ArchiveError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out,
                                                const std::string& what) {
  std::size_t done = 0;
  // pread may give fewer bytes than asked, so each turn goes on after what arrived.
  while (done < out.size()) {
    auto n = read_some_at(fd, offset + done, out.subspan(done));
    if (!n) return std::unexpected(ArchiveError::io(fmt::format(kReadFailed, n.error())));
    if (*n == 0) return std::unexpected(ArchiveError::malformed(fmt::format(kCutShort, what)));
    done += *n;
  }
  return {};
}

}  // namespace dravik::core::archive
