/*
 * Moves what an install replaces into a side folder of the server folder by rename, without
 * copying contents. The first take opens that folder and keeps its descriptor, so later moves
 * reuse it.
 */
#include "server/installer/replaced_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/installer/installed_marker.hpp"
#include "server/process/server_entry_refusal.hpp"

namespace dravik::server::installer {
namespace {

constexpr int kMaxReplacedCopies = 1000;

}  // namespace

std::expected<void, std::string> ReplacedFolder::open() {
  const std::string name(kReplacedFolder);
  // An existing entry of whatever kind passes here; the open below decides whether it is a real
  // folder.
  if (::mkdirat(server_fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Could not create {} in the server folder: {}", name, std::strerror(errno)));
  }
  fd_ = core::fs::OwnedFd(::openat(server_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd_.valid()) return {};
  // A link there would carry the server's files out of its folder.
  if (errno == ELOOP || errno == ENOTDIR) {
    return std::unexpected(
        *process::refused_entry_sentence(name, std::make_error_code(std::errc::not_a_directory)));
  }
  return std::unexpected(fmt::format("Could not open {} in the server folder: {}", name, std::strerror(errno)));
}

std::expected<std::filesystem::path, std::string> ReplacedFolder::take(int parent_fd, const std::string& name,
                                                                       std::string_view shown) {
  if (!fd_.valid()) {
    if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
  }
  for (int number = 0; number < kMaxReplacedCopies; ++number) {
    // Tries "run.sh", then "run.sh.1" up to "run.sh.999".
    const auto target = number == 0 ? name : fmt::format("{}.{}", name, number);
    // The kernel refuses a taken name in the same step as the rename, so no file can slip in
    // between a check and the move and be overwritten.
    if (::renameat2(parent_fd, name.c_str(), fd_.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
      return server_dir_ / kReplacedFolder / target;
    }
    // Only a taken name is worth another number; other errors end the search.
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("Could not move {} aside into {}: {}", shown, kReplacedFolder,
                                         std::strerror(errno)));
    }
  }
  return std::unexpected(fmt::format("Could not move {} aside: {} holds too many copies", shown, kReplacedFolder));
}

}  // namespace dravik::server::installer
