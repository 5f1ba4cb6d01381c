#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dravik::server::updater {

// The file of the running program (/proc/self/exe with links followed).
std::expected<std::filesystem::path, std::string> running_executable();

// Installs `replacement` as `executable` atomically: the executable's link
// is followed, the new content is copied to a hidden ".<stem>.__temp__<tag>"
// file beside it with the permission bits of the file it replaces, flushed,
// and renamed over it; a failed rename removes the copy. Returns the path
// replaced. Error: the system's text, or "executable has no known parent
// folder".
std::expected<std::filesystem::path, std::string> replace_executable(const std::filesystem::path& replacement,
                                                                     const std::filesystem::path& executable);

// Removes the copies that swaps ended before their rename (the process
// killed) left beside `executable`: regular files named like the copy, links
// never followed. Returns how many went; an unreadable folder is left alone.
std::size_t remove_stale_swap_copies(const std::filesystem::path& executable);

}  // namespace dravik::server::updater
