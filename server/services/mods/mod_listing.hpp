#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

// How many manifest rows a listing refreshes against the platforms at once.
inline constexpr std::size_t kModRefreshConcurrency = 8;

// Host names the listing tests addresses against. The Modrinth download host
// lies below the website's, so a download address contains both.
inline constexpr std::string_view kModrinthSiteHost = "modrinth.com";
inline constexpr std::string_view kModrinthDownloadHost = "cdn.modrinth.com";
inline constexpr std::string_view kCurseforgeSiteHost = "curseforge.com";

// True when the platforms could fill in what a row lacks (icon, link, id) or
// its origin contradicts its download address.
bool mod_entry_needs_refresh(const core::export_::ModEntry& row);

struct RefreshedModEntry {
  core::export_::ModEntry entry;
  bool changed = false;  // the platforms filled something in
};

// One row asked of the platforms again: an origin that contradicts a Modrinth
// download address is repaired first. Blocks on at most a few requests.
RefreshedModEntry refresh_mod_entry(const ModsContext& mods, core::export_::ModEntry row);

// A file at the top of a mods folder that no manifest row names.
struct UnnamedModFile {
  std::filesystem::path path;
  std::string name;  // as on disk (invalid UTF-8 replaced)
  std::string base;  // without a trailing ".disabled" (case-sensitive)
  bool disabled = false;
};

// Visits, in the folder's order, each regular file of `mods_dir` (links are
// not followed: what they point at is not the folder's) whose base name no
// row of `rows` names, ASCII case ignored. An unreadable folder visits none.
void for_each_unnamed_mod_file(const std::filesystem::path& mods_dir, const std::vector<core::export_::ModEntry>& rows,
                               const std::function<void(const UnnamedModFile&)>& visit);

// The row shown for a jar on disk that the manifest does not name; `path` is
// the file as found, ".disabled" included.
core::export_::ModEntry server_only_mod_entry(const std::filesystem::path& path);

// The manifest's rows, refreshed when one of them needs it (a changed row is
// merged back into the manifest by file name), then one row per jar in the
// mods folder that no row names. A healthy manifest costs no request and no
// write. Blocking; the refreshes run on a pool of the listing's own, so a
// caller on a worker never waits on its own pool. Error: only when the
// manifest could not be read in time.
std::expected<std::vector<core::export_::ModEntry>, ModServiceError> list_instance_mods(const ModsContext& mods);

}  // namespace dravik::server::services
