#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace dravik::core::fs {

enum class LastLink { Refuse, Follow };

// The bytes of the regular file `name` beneath the open folder `dir_fd`
// (AT_FDCWD: relative to the working folder), at most `limit` of them. A
// FIFO is never waited on. Errors: a missing file
// errc::no_such_file_or_directory, a link in the last component with
// LastLink::Refuse ELOOP, a folder errc::is_a_directory, a FIFO, socket or
// device errc::invalid_argument, more than `limit` bytes
// errc::file_too_large (by its size before reading, and again while
// reading, so a sparse giant costs no memory).
std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                                 std::size_t limit, LastLink link);

// The same at `path` with the last component never followed, so a file a
// game server replaced by a link is refused, not read through.
std::expected<std::string, std::error_code> read_regular_file_no_follow(const std::filesystem::path& path,
                                                                        std::size_t limit);

}  // namespace dravik::core::fs
