/*
 * Collects the mount points at or below the given folders of an instance, words each one relative
 * to the server folder or the instance folder, and joins them into one refusal sentence.
 */
#include "server/instance/instance_mounts.hpp"

#include <fmt/format.h>

#include "core/fs/mount_points.hpp"
#include "core/log/logging.hpp"
#include "core/text/name_list.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

namespace fs = std::filesystem;

// Where a mount point lies, as the user sees the instance: the server
// folder's own paths are the file manager's.
std::string mount_place(const fs::path& within_instance) {
  if (within_instance == ".") return "its folder";
  const auto in_server = within_instance.lexically_relative(kServerFolder);
  if (in_server == ".") return "its server folder";
  // A path outside the server folder comes out relative as "../name", so a first element of ".."
  // sends it to the instance-folder wording below.
  if (!in_server.empty() && *in_server.begin() != "..") return fmt::format("{} in its server folder", in_server.string());
  return fmt::format("{} in its folder", within_instance.string());
}

}  // namespace

std::optional<std::string> mount_refusal(const fs::path& instance_folder, const std::vector<fs::path>& within,
                                         std::string_view refused) {
  std::vector<std::string> places;
  for (const auto& folder : within) {
    auto mounts = core::fs::MountsBelow::of(instance_folder / folder);
    if (!mounts) {
      core::log::logger(kLogTarget)
          ->warn("Could not look for mount points in {}: {}", (instance_folder / folder).string(), mounts.error());
      // Only this folder is skipped; mounts found under the others still refuse the change.
      continue;
    }
    // Joining can leave a "." element, as in "./world"; normalising gives "world", the form
    // mount_place compares.
    for (const auto& mount : mounts->paths()) places.push_back(mount_place((folder / mount).lexically_normal()));
  }
  if (places.empty()) return std::nullopt;
  const bool one = places.size() == 1;
  return fmt::format("{}: {} {}; unmount {} first", refused, core::text::name_list(places),
                     one ? "is a mount point" : "are mount points", one ? "it" : "them");
}

}  // namespace dravik::server::instance
