/*
 * Reads a regular file whole through a single descriptor: open it, check type and size on what was
 * opened, then copy chunks until end of file. The path-only function adds no checks and takes the
 * same steps.
 */
#include "core/fs/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/fs/confined_path.hpp"

namespace dravik::core::fs {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                                 std::size_t limit, LastLink link) {
  const int no_follow = link == LastLink::Refuse ? O_NOFOLLOW : 0;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could refuse
  // it.
  OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow));
  if (!fd.valid()) return std::unexpected(errno_code());
  struct stat info {};
  // Asks the descriptor, not the name, so a file renamed into place after the open changes
  // nothing.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_code());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string content;
  // The whole file in one allocation, not twice its size by doubling; a file
  // that grows meanwhile is refused at the limit all the same.
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    // With a limit of 20000, reads of 16384 and 3616 bytes fit; one byte more is refused before
    // being appended.
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_code());
    // A file that shrank meanwhile comes back short, without an error.
    if (got == 0) return content;
    // The file may have grown since its size was read.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::error_code> read_regular_file_no_follow(const std::filesystem::path& path,
                                                                        std::size_t limit) {
  // Links in earlier components are still followed.
  return read_regular_file_at(AT_FDCWD, path, limit, LastLink::Refuse);
}

}  // namespace dravik::core::fs
