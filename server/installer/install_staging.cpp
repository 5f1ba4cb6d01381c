#include "server/installer/install_staging.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/log/logging.hpp"
#include "core/model/install_staging_name.hpp"
#include "server/installer/log_target.hpp"

namespace dravik::server::installer {
namespace fs = std::filesystem;

// Always beside the server folder (".server.installing-"), in the instance's
// folder, which neither the game nor any writer acting for a user (the file
// API, a restore, an import) reaches. Never inside the server folder, not
// even when it is a mount of its own: the installer writes by path, and the
// game, which owns that folder, could rename a folder made there away and
// put a link in its place while the installer runs, or a user could move a
// link into it. The output then crosses into a server folder on another
// mount by copying (move_staged_output), so which mount it is on is no
// question here.
std::expected<StagingPlacement, std::string> staging_placement(const fs::path& server_dir) {
  std::error_code error;
  const fs::path absolute = fs::absolute(server_dir, error).lexically_normal();
  if (error) return std::unexpected(error.message());
  const fs::path folder = absolute.has_filename() ? absolute : absolute.parent_path();
  return StagingPlacement{folder.parent_path(), folder.filename().string()};
}

InstallStaging::InstallStaging(InstallStaging&& other) noexcept
    : parent_(std::move(other.parent_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

InstallStaging::~InstallStaging() {
  if (path_.empty()) return;
  fd_ = core::fs::OwnedFd();
  if (auto removed = core::fs::remove_beneath(parent_, path_.filename()); !removed) {
    core::log::logger(kLogTarget)->warn("Could not remove the install folder {}: {}", path_.filename().string(),
                                        removed.error().message);
  }
}

std::expected<InstallStaging, std::string> InstallStaging::create(const fs::path& server_dir) {
  auto placement = staging_placement(server_dir);
  if (!placement) return std::unexpected(std::move(placement.error()));
  const fs::path& parent = placement->parent;
  // mkdtemp's template: the prefix and as many X as it puts letters in.
  const std::string name = core::model::install_staging_prefix(placement->server_folder_name) +
                           std::string(core::model::kInstallStagingRandomLength, 'X');
  std::string pattern = (parent / name).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("Could not create a folder to install in: {}",
                                       std::strerror(errno)));
  }
  fs::path path(pattern);
  core::fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    (void)core::fs::remove_beneath(parent, path.filename());
    return std::unexpected(
        fmt::format("Could not open the folder to install in: {}", std::strerror(err)));
  }
  return InstallStaging(parent, std::move(path), std::move(fd));
}

}  // namespace dravik::server::installer
