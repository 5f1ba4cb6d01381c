/*
 * Copies a file while keeping its holes, and makes new holes where data blocks are all zero.
 * copy_keeping_holes asks the source for its runs of data and feeds data and gaps in file order to
 * SparseWriter, which gathers them into whole blocks and writes only those holding a nonzero byte.
 * Skipped ranges are never written, so they read as zeros only if the target held no data there.
 * finish() must come last: it places the partial block and sets the length.
 */
#include "core/fs/sparse_copy.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace dravik::core::fs {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

bool all_zero(std::span<const std::uint8_t> bytes) {
  // With the first byte zero, comparing the span with itself shifted by one proves each byte equal
  // to the one before it, hence zero.
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

std::expected<void, std::error_code> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(errno_code());
    // A write that makes no progress is reported as an error, since retrying it could loop
    // forever.
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Where the next data at or after `at` starts and ends, within `size`; none
// when only a hole follows. A file system that cannot tell gives the rest.
struct DataRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

std::expected<std::optional<DataRun>, std::error_code> next_data(int fd, std::uint64_t at, std::uint64_t size) {
  const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (data < 0) {
    // ENXIO means there is no data at or after this offset.
    if (errno == ENXIO) return std::nullopt;
    // Without SEEK_DATA support the rest counts as one data run; the writer still turns its zero
    // blocks into holes.
    if (errno == EINVAL || errno == EOPNOTSUPP) return DataRun{at, size};
    return std::unexpected(errno_code());
  }
  if (static_cast<std::uint64_t>(data) >= size) return std::nullopt;
  // The end of the file counts as a hole, so a last run without a real hole after it still gets an
  // end.
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) return std::unexpected(errno_code());
  return DataRun{static_cast<std::uint64_t>(data), std::min(static_cast<std::uint64_t>(hole), size)};
}

}  // namespace

SparseWriter::SparseWriter(int fd) : fd_(fd), block_(kHoleBlock) {}

std::expected<void, std::error_code> SparseWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The direct path needs an empty pending block, otherwise these bytes would overtake the ones
    // still waiting.
    if (pending_ == 0 && bytes.size() >= kHoleBlock) {
      // Whole blocks go straight from the caller's buffer.
      const std::size_t whole = bytes.size() - bytes.size() % kHoleBlock;
      if (auto placed = place(bytes.first(whole)); !placed) return placed;
      bytes = bytes.subspan(whole);
      continue;
    }
    const std::size_t take = std::min(kHoleBlock - pending_, bytes.size());
    std::memcpy(block_.data() + pending_, bytes.data(), take);
    pending_ += take;
    bytes = bytes.subspan(take);
    if (pending_ == kHoleBlock) {
      pending_ = 0;
      if (auto placed = place(block_); !placed) return placed;
    }
  }
  return {};
}

// Fills up a pending block first, then only moves offset_ over whole blocks and keeps the
// remainder pending. With blocks of 4 bytes, 3 pending and a count of 10, one zero completes the
// block, 8 are skipped and 1 stays pending.
std::expected<void, std::error_code> SparseWriter::write_zeros(std::uint64_t count) {
  if (pending_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kHoleBlock - pending_, count));
    std::memset(block_.data() + pending_, 0, take);
    pending_ += take;
    count -= take;
    if (pending_ < kHoleBlock) return {};
    pending_ = 0;
    if (auto placed = place(block_); !placed) return placed;
  }
  offset_ += count - count % kHoleBlock;
  pending_ = static_cast<std::size_t>(count % kHoleBlock);
  // The block still holds older bytes, so the part now counted as pending must be cleared.
  std::memset(block_.data(), 0, pending_);
  return {};
}

std::expected<void, std::error_code> SparseWriter::finish() {
  if (pending_ > 0) {
    const std::size_t tail = std::exchange(pending_, 0);
    if (auto placed = place(std::span<const std::uint8_t>(block_).first(tail)); !placed) return placed;
  }
  // A file ending in a hole: only its length is missing.
  if (offset_ > written_end_ && ::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

std::expected<void, std::error_code> SparseWriter::place(std::span<const std::uint8_t> blocks) {
  // Consecutive blocks holding data go out in one write.
  std::size_t run_start = 0;
  std::size_t at = 0;
  // Writes the data blocks from run_start up to `end`; written_end_ then marks where the last
  // written data stops, which finish() compares with offset_.
  const auto flush = [&](std::size_t end) -> std::expected<void, std::error_code> {
    if (end == run_start) return {};
    auto written = write_at(fd_, blocks.subspan(run_start, end - run_start), offset_ + run_start);
    if (written) written_end_ = offset_ + end;
    return written;
  };
  while (at < blocks.size()) {
    const std::size_t length = std::min(kHoleBlock, blocks.size() - at);
    // For blocks data, data, zero, data, the zero block flushes the first two in one write and
    // moves run_start to the fourth, which the final flush writes.
    if (all_zero(blocks.subspan(at, length))) {
      if (auto flushed = flush(at); !flushed) return flushed;
      run_start = at + length;
    }
    at += length;
  }
  if (auto flushed = flush(blocks.size()); !flushed) return flushed;
  // Zero blocks advance the offset too, which is what leaves the hole.
  offset_ += blocks.size();
  return {};
}

std::expected<std::uint64_t, std::error_code> copy_keeping_holes(int from, int to, std::uint64_t size) {
  SparseWriter out(to);
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::uint64_t at = 0;
  while (at < size) {
    auto run = next_data(from, at, size);
    if (!run) return std::unexpected(run.error());
    // Only a hole is left; the write_zeros call after the loop covers it up to `size`.
    if (!*run) break;
    if (auto skipped = out.write_zeros((*run)->start - at); !skipped) return std::unexpected(skipped.error());
    at = (*run)->start;
    while (at < (*run)->end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), (*run)->end - at));
      // pread() takes its own offset, so the seeks made in next_data do not disturb it.
      const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno_code());
      if (got == 0) {
        // Shortened since its size was read: the copy ends where the file does.
        if (auto done = out.finish(); !done) return std::unexpected(done.error());
        return at;
      }
      if (auto written = out.write(std::span(buffer).first(static_cast<std::size_t>(got))); !written) {
        return std::unexpected(written.error());
      }
      at += static_cast<std::uint64_t>(got);
    }
  }
  if (auto skipped = out.write_zeros(size - at); !skipped) return std::unexpected(skipped.error());
  if (auto done = out.finish(); !done) return std::unexpected(done.error());
  return size;
}

}  // namespace dravik::core::fs
