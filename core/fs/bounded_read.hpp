#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace dravik::core::fs {

// The bytes of the regular file at `path`, at most `limit` of them. The last
// component is never followed and a FIFO is never waited on, so a file a
// game server replaced is refused, not read through. Errors: a missing file
// errc::no_such_file_or_directory, a link ELOOP, a folder
// errc::is_a_directory, a FIFO, socket or device errc::invalid_argument,
// more than `limit` bytes errc::file_too_large (by its size before reading,
// and again while reading, so a sparse giant costs no memory).
std::expected<std::string, std::error_code> read_regular_file_no_follow(const std::filesystem::path& path,
                                                                        std::size_t limit);

}  // namespace dravik::core::fs
