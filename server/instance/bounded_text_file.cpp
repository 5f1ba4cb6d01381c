/*
 * Reads a small text file whole and turns each kind of failure into an error code with a short
 * reason. The path form passes the current directory as its base folder, so both forms run the
 * same checks. Size and file type are settled by the reader underneath, and the encoding is
 * checked last, on the complete content.
 */
#include "server/instance/bounded_text_file.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/fs/bounded_read.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::instance {

std::expected<std::string, TextFileError> read_bounded_text_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
  return read_bounded_text_file_at(AT_FDCWD, path, max_bytes, LinkPolicy::Follow);
}

std::expected<std::string, TextFileError> read_bounded_text_file_at(int dir_fd, const std::filesystem::path& name,
                                                                    std::size_t max_bytes, LinkPolicy links) {
  auto content = core::fs::read_regular_file_at(
      dir_fd, name, max_bytes, links == LinkPolicy::Refuse ? core::fs::LastLink::Refuse : core::fs::LastLink::Follow);
  if (!content) {
    const std::error_code code = content.error();
    // Both codes get one wording, while the code itself is kept so that callers can still tell a
    // folder from a pipe or device.
    if (code == std::errc::is_a_directory || code == std::errc::invalid_argument) {
      return std::unexpected(TextFileError{code, "not a regular file"});
    }
    if (code == std::errc::file_too_large) {
      return std::unexpected(TextFileError{code, fmt::format("larger than {} bytes", max_bytes)});
    }
    return std::unexpected(TextFileError{code, code.message()});
  }
  if (!core::text::is_valid_utf8(*content)) {
    return std::unexpected(TextFileError{std::make_error_code(std::errc::illegal_byte_sequence),
                                         "stream did not contain valid UTF-8"});
  }
  return std::move(*content);
}

}  // namespace dravik::server::instance
