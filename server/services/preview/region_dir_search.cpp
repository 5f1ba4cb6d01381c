/*
 * Finds the folder that holds a world's region data, first by testing a fixed table of paths in
 * order of priority, then by walking the world folders depth first for a non-empty folder called
 * "region". The table serves both the lookup and the list of layouts handed to callers, so the two
 * cannot drift apart. One Search object covers all the start folders, which makes its entry count
 * a budget for the whole call.
 */
#include "server/services/preview/region_dir_search.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;

// The entries of a start folder are level one, so the deepest match is "world/a/b/c/region"; a
// "region" one folder further down is not found.
constexpr int kSearchDepth = 4;
// A world planted with thousands of folders cannot keep a tile request busy.
constexpr std::size_t kMaxVisitedEntries = 20000;
constexpr std::string_view kRegionName = "region";

enum class Root { server, instance };

struct Layout {
  Root root;
  std::string_view rel;
};

constexpr std::array<Layout, 6> kLayouts{{
    {Root::server, "world/dimensions/minecraft/overworld/region"},
    {Root::server, "world/region"},
    {Root::instance, "world/dimensions/minecraft/overworld/region"},
    {Root::instance, "world/region"},
    {Root::instance, "server/world/dimensions/minecraft/overworld/region"},
    {Root::instance, "server/world/region"},
}};

constexpr std::array<Layout, 3> kSearchRoots{{
    {Root::server, "world"},
    {Root::instance, "world"},
    {Root::instance, "server/world"},
}};

// Every component below the root is a real folder, never a link, so a link
// planted in the world cannot lead the search (or the tile reader) outside.
bool is_real_dir_beneath(const stdfs::path& root, std::string_view rel) {
  // symlink_status leaves only the last component of a path unfollowed, so one test of the full
  // path would miss a link in the middle. Testing each prefix in turn catches it, and a missing
  // component fails the same way.
  stdfs::path at = root;
  for (const auto& part : stdfs::path(rel)) {
    at /= part;
    std::error_code ec;
    if (stdfs::symlink_status(at, ec).type() != stdfs::file_type::directory) return false;
  }
  return true;
}

// A listing that yields anything (an unreadable entry counts too).
bool has_entries(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != stdfs::directory_iterator();
}

struct Search {
  std::size_t visited = 0;

  std::optional<stdfs::path> run(const stdfs::path& folder, int depth) {
    if (depth == 0) return std::nullopt;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      // Going over the limit leaves the count above it, and that is how the outer calls and
      // find_region_dir tell a spent budget from a plain miss.
      if (++visited > kMaxVisitedEntries) return std::nullopt;
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != stdfs::file_type::directory) continue;
      const stdfs::path& entry = it->path();
      // An empty "region" folder does not end the search; a later sibling or another start folder
      // may still match.
      if (entry.filename() == kRegionName && has_entries(entry)) return entry;
      if (auto hit = run(entry, depth - 1)) return hit;
      if (visited > kMaxVisitedEntries) return std::nullopt;
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<std::string> region_dir_layouts(bool server_root_is_server) {
  std::vector<std::string> layouts;
  layouts.reserve(kLayouts.size());
  for (const auto& layout : kLayouts) {
    const bool under_server = layout.root == Root::server && server_root_is_server;
    // For a server root in "server", "world/region" becomes "server/world/region". Entries can
    // repeat, because a server layout and an instance layout may then name the same path.
    layouts.push_back(under_server ? "server/" + std::string(layout.rel) : std::string(layout.rel));
  }
  return layouts;
}

std::optional<std::filesystem::path> find_region_dir(const std::filesystem::path& instance_root,
                                                     const std::filesystem::path& server_root) {
  const auto root_of = [&](Root root) -> const stdfs::path& {
    return root == Root::server ? server_root : instance_root;
  };
  for (const auto& layout : kLayouts) {
    if (!is_real_dir_beneath(root_of(layout.root), layout.rel)) continue;
    stdfs::path candidate = root_of(layout.root) / layout.rel;
    if (has_entries(candidate)) return candidate;
  }
  Search search;
  for (const auto& start : kSearchRoots) {
    if (!is_real_dir_beneath(root_of(start.root), start.rel)) continue;
    if (auto hit = search.run(root_of(start.root) / start.rel, kSearchDepth)) return hit;
    if (search.visited > kMaxVisitedEntries) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dravik::server::services::preview
