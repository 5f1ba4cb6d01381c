#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace dravik::server::instance {

// Records the registry reads (instance.json, eula.txt) are small; a larger
// file is not one of them.
inline constexpr std::size_t kMaxRecordFileBytes = 1024 * 1024;

struct TextFileError {
  std::error_code code;  // errc::no_such_file_or_directory for a missing file
  std::string message;   // the reason, for the caller to frame
};

// The whole content of a regular file (links followed) of at most
// `max_bytes` that is valid UTF-8. Pipes, devices and folders are refused
// without blocking on them (a folder with errc::is_a_directory, the others
// with errc::invalid_argument).
std::expected<std::string, TextFileError> read_bounded_text_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes = kMaxRecordFileBytes);

enum class LinkPolicy { Follow, Refuse };
// The same for `name` relative to the open folder `dir_fd`; with
// LinkPolicy::Refuse a link in the last component is an error (ELOOP).
std::expected<std::string, TextFileError> read_bounded_text_file_at(int dir_fd, const std::filesystem::path& name,
                                                                    std::size_t max_bytes, LinkPolicy links);

}  // namespace dravik::server::instance
