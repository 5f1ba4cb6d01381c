#include "server/instance/bounded_text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::instance {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

TextFileError system_error(int errno_value) {
  std::error_code code(errno_value, std::generic_category());
  return {code, code.message()};
}

TextFileError refused(std::errc reason, std::string message) { return {std::make_error_code(reason), std::move(message)}; }

}  // namespace

std::expected<std::string, TextFileError> read_bounded_text_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
  return read_bounded_text_file_at(AT_FDCWD, path, max_bytes, LinkPolicy::Follow);
}

std::expected<std::string, TextFileError> read_bounded_text_file_at(int dir_fd, const std::filesystem::path& name,
                                                                    std::size_t max_bytes, LinkPolicy links) {
  // O_NONBLOCK: opening a FIFO planted in place of a record must not hang.
  const int no_follow = links == LinkPolicy::Refuse ? O_NOFOLLOW : 0;
  core::fs::OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(refused(std::errc::invalid_argument, "not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(refused(std::errc::file_too_large, fmt::format("larger than {} bytes", max_bytes)));
  }
  std::string content;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(system_error(errno));
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > max_bytes) {
      return std::unexpected(refused(std::errc::file_too_large, fmt::format("larger than {} bytes", max_bytes)));
    }
  }
  if (!core::text::is_valid_utf8(content)) {
    return std::unexpected(refused(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return content;
}

}  // namespace dravik::server::instance
