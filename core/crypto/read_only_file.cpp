/*
 * Owns a POSIX file descriptor and closes it when its last holder goes away. open() makes the
 * object, read() delivers one read's worth of bytes, and read_rest() loops over read() until it
 * gives 0. Opens and reads interrupted by a signal are repeated; their other errors are returned
 * as system error codes.
 */
#include "core/crypto/read_only_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace dravik::core::crypto {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const std::filesystem::path& path) {
  int descriptor;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::unexpected(last_error());
  return ReadOnlyFile(descriptor);
}

// -1 marks the source as empty, so its destructor closes nothing.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read(std::span<std::uint8_t> out) {
  ssize_t got;
  do {
    // May deliver fewer bytes than asked for before the end. An empty `out` also gives 0, which a
    // caller would take for the end.
    got = ::read(descriptor_, out.data(), out.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(got);
}

std::expected<std::string, std::error_code> ReadOnlyFile::read_rest() {
  // The size is only a hint (the file may change meanwhile); one byte more lets the read that
  // finds the end fit without growing the buffer.
  std::size_t hint = 0;
  struct stat info {};
  if (::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    hint = static_cast<std::size_t>(info.st_size);
  }
  std::string content(hint + 1, '\0');
  std::size_t used = 0;
  while (true) {
    // Growing first keeps the span from being empty, which would look like the end of the file. A
    // 100-byte file starts with 101 bytes and needs no growth; without a size hint, 1 byte grows
    // to 65537.
    if (used == content.size()) content.resize(content.size() + std::max(content.size(), kReadChunk));
    auto got = read(std::span(reinterpret_cast<std::uint8_t*>(content.data()) + used, content.size() - used));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    used += *got;
  }
  content.resize(used);
  return content;
}

}  // namespace dravik::core::crypto
