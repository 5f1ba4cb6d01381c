/*
 * Creates folders and reports failures in one wording; a folder that already exists is a success.
 * create_private_folder leaves the parents to create_folders and makes the last component itself,
 * because create_directories takes no mode.
 */
#include "server/config/data_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace dravik::server::config {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

std::unexpected<std::string> creation_failure(const std::filesystem::path& folder, const std::error_code& ec) {
  return std::unexpected(fmt::format("Could not create folder {}: {}", folder.string(), ec.message()));
}

// Follows symbolic links, so a link to a folder passes; a path that cannot be examined does not.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder) {
  // "data/" names the same folder as "data"; mkdir needs the last component.
  const std::filesystem::path target = folder.has_filename() ? folder : folder.parent_path();
  if (target.empty() || is_folder(target)) return {};
  if (auto parents = create_folders(target.parent_path()); !parents) return parents;
  // The mode is given at creation, so the folder is never open to others, not even briefly.
  if (::mkdir(target.c_str(), kPrivateFolderMode) != 0) {
    const std::error_code ec(errno, std::generic_category());
    // Someone else made it meanwhile: fine, as long as it is a folder.
    if (ec == std::errc::file_exists && is_folder(target)) return {};
    return creation_failure(target, ec);
  }
  return {};
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  // The parent of a bare name such as "data" is empty: it lies in the working folder, so nothing
  // needs making.
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return creation_failure(folder, ec);
  return {};
}

}  // namespace dravik::server::config
