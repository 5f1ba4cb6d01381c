/*
 * Builds the list of mods from two sources: the manifest's rows and the jars in the folder that
 * those rows leave unnamed. When one row needs a refresh, every row goes through a short-lived
 * pool, and the results stay index for index beside the rows they came from. That pairing lets the
 * merge tell whether a manifest row was changed in the meantime. The network work happens before
 * the manifest update starts, and the update's callback only compares and copies rows. Disk files
 * are added last and are not written to the manifest.
 */
#include "server/services/mods/mod_listing.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/concurrency/worker_pool.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_file_state.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::ModEntry;
using core::export_::ModSide;

bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A Modrinth project id: letters and digits only, not empty.
bool is_clean_project_id(const std::optional<std::string>& id) {
  return id && !id->empty() && std::ranges::all_of(*id, is_ascii_alnum);
}

// A Modrinth download address whose row claims CurseForge somewhere.
bool has_contradicting_origin(const ModEntry& row) {
  // A true result implies that download_url is set, and refresh_mod_entry relies on this when it
  // dereferences the address.
  return contains(row.download_url, kModrinthSiteHost) &&
         (row.origin == kOriginCurseforge || contains(row.project_url, kCurseforgeSiteHost));
}

// The project id in ".../cdn.modrinth.com/data/<id>/versions/...", when it is one.
std::optional<std::string> project_id_from_download(std::string_view url) {
  const std::string marker = std::string(kModrinthDownloadHost) + "/data/";
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // For ".../data/AbC123/versions/x.jar" the rest is "AbC123/versions/x.jar" and the id is
  // "AbC123". An empty id, or one with no slash after it, gives nothing.
  const auto rest = url.substr(at + marker.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto id = rest.substr(0, slash);
  if (!std::ranges::all_of(id, is_ascii_alnum)) return std::nullopt;
  return std::string(id);
}

// The rows refreshed in manifest order, on a pool that lives for this pass
// only. Each task's waits are the platform clients' own, each with its deadline.
std::vector<RefreshedModEntry> refresh_all(const ModsContext& mods, const std::vector<ModEntry>& rows) {
  std::vector<RefreshedModEntry> results;
  results.reserve(rows.size());
  // Each result starts as the unchanged row, so a refresh that cannot be queued or that throws
  // needs no repair afterwards.
  for (const auto& row : rows) results.push_back({row, false});
  std::optional<core::concurrency::WorkerPool> pool;
  try {
    // The caller comes here only when some row needs a refresh, so rows is not empty and the count
    // is at least 1: 3 rows give 3, 50 rows give 8.
    pool.emplace(std::min(kModRefreshConcurrency, rows.size()), rows.size());
  } catch (const std::system_error&) {
    return results;  // no threads to be had: the rows as they are
  }
  std::vector<std::optional<std::future<RefreshedModEntry>>> pending(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The task owns a copy of its row but holds the context by reference; the get() loop below
    // waits for the queued tasks while that context is still alive.
    auto queued = pool->submit([&mods, row = rows[i]] { return refresh_mod_entry(mods, row); });
    if (queued) pending[i] = std::move(*queued);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!pending[i]) continue;
    try {
      // get() rethrows what the task threw, so the try sits inside the loop: one broken refresh
      // does not cost the other rows their results.
      results[i] = pending[i]->get();
    } catch (const std::exception&) {
      // A refresh that broke leaves its row as it was.
    }
  }
  return results;
}

// Puts each refreshed row in place of the manifest row of the same file,
// unless another request changed that row meanwhile: its change wins.
bool merge_refreshed(BillOfMaterials& bom, const std::vector<ModEntry>& before,
                     const std::vector<RefreshedModEntry>& after) {
  std::map<std::string, std::size_t, std::less<>> by_name;
  // The index found here serves both before and after, so the two must have the same length and
  // order. When a file name occurs twice, emplace keeps the first index.
  for (std::size_t i = 0; i < before.size(); ++i) by_name.emplace(before[i].filename, i);
  bool merged = false;
  for (auto& row : bom.mods) {
    const auto found = by_name.find(row.filename);
    if (found == by_name.end()) continue;
    const auto& refreshed = after[found->second].entry;
    // The first test compares the whole row with the one the refresh started from, so an edit to
    // any compared field keeps the current row. The second avoids reporting a merge when nothing
    // differs.
    if (row == before[found->second] && row != refreshed) {
      row = refreshed;
      merged = true;
    }
  }
  return merged;
}

}  // namespace

void for_each_unnamed_mod_file(const fs::path& mods_dir, const std::vector<ModEntry>& rows,
                               const std::function<void(const UnnamedModFile&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return;
  std::set<std::string, std::less<>> named;
  // Both sides are lowered, so a row "Foo.jar" also covers "foo.JAR.disabled" on disk. The suffix
  // itself is matched exactly: "Foo.jar.DISABLED" keeps its full name as base and is visited.
  for (const auto& row : rows) named.insert(core::text::ascii_lower(row.filename));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    // An entry whose status cannot be read is skipped alone, while a failure to advance ends the
    // walk with the files visited so far.
    if (ec || !fs::is_regular_file(status)) continue;
    UnnamedModFile file;
    file.path = it->path();
    file.name = core::text::from_utf8_lossy(it->path().filename().native());
    file.disabled = file.name.ends_with(kDisabledSuffix);
    file.base = file.disabled ? file.name.substr(0, file.name.size() - kDisabledSuffix.size()) : file.name;
    if (named.contains(core::text::ascii_lower(file.base))) continue;
    visit(file);
  }
}

bool mod_entry_needs_refresh(const ModEntry& row) {
  if (has_contradicting_origin(row)) return true;
  // The CurseForge lookup searches by fingerprint, so a row whose murmur3 is 0 has nothing to
  // search with and is not worth a request.
  if (row.origin == kOriginCurseforge) return !row.icon_url && row.murmur3 != 0;
  if (row.origin == kOriginModrinth && row.sha1) {
    return !is_clean_project_id(row.id) || !row.icon_url || !row.project_url ||
           !contains(row.project_url, kModrinthSiteHost);
  }
  return false;
}

RefreshedModEntry refresh_mod_entry(const ModsContext& mods, ModEntry row) {
  if (has_contradicting_origin(row)) {
    // The origin has to change first, because both Modrinth helpers return at once for any other
    // origin. The icon is cleared as well, since the lookup by SHA-1 skips a row that has one.
    row.origin = std::string(kOriginModrinth);
    row.project_url.reset();
    row.icon_url.reset();
    if (!row.id || std::ranges::all_of(*row.id, is_ascii_digit)) {
      if (auto id = project_id_from_download(*row.download_url)) row.id = std::move(*id);
    }
    if (row.id) {
      enrich_mod_from_modrinth(mods, row);
      // Reported as changed even if the project request failed, because the origin and links were
      // already altered above.
      return {std::move(row), true};
    }
    const bool found = lookup_modrinth_by_sha1(mods, row);
    return {std::move(row), found};
  }
  if (row.origin == kOriginCurseforge) {
    // The call stays outside the braces: their initialisers run left to right, so inside them it
    // would work on a row already moved from.
    const bool enriched = enrich_mod_from_curseforge(mods, row);
    return {std::move(row), enriched};
  }
  // Rows of other origins arrive here too, as the whole manifest is refreshed; the lookup turns
  // them away and they return unchanged.
  const bool found = lookup_modrinth_by_sha1(mods, row);
  return {std::move(row), found};
}

ModEntry server_only_mod_entry(const fs::path& path) {
  const std::string on_disk = core::text::from_utf8_lossy(path.filename().native());
  const bool disabled = on_disk.ends_with(kDisabledSuffix);
  // "Foo.jar.disabled" gives the file name "Foo.jar", enabled false and, without a name in its
  // metadata, the title "Foo".
  const std::string name = disabled ? on_disk.substr(0, on_disk.size() - kDisabledSuffix.size()) : on_disk;
  ModEntry entry;
  entry.filename = name;
  entry.id = std::string(kServerOnlyIdPrefix) + name;
  entry.origin = std::string(kServerCustomOrigin);
  entry.side = ModSide::server;
  entry.enabled = !disabled;
  entry.compatible = true;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest value of its type, which must not reach the row.
  entry.file_size = ec ? 0 : size;
  const auto metadata = core::metadata::read_mod_jar_metadata(path);
  // Unreadable metadata and an empty value both become an absent field rather than an empty
  // string.
  const auto text = [&](const std::string& value) -> std::optional<std::string> {
    if (!metadata || value.empty()) return std::nullopt;
    return value;
  };
  if (metadata && !metadata->name.empty()) {
    entry.title = metadata->name;
  } else {
    entry.title = name.ends_with(".jar") ? name.substr(0, name.size() - 4) : name;
  }
  if (metadata) {
    entry.version = text(metadata->version);
    entry.description = text(metadata->description);
    entry.author = text(metadata->authors);
  }
  return entry;
}

std::expected<std::vector<ModEntry>, ModServiceError> list_instance_mods(const ModsContext& mods) {
  auto bom = mods.store->current();
  if (!bom) return std::unexpected(ModServiceError::io(std::move(bom.error())));
  std::vector<ModEntry> rows = std::move(bom->mods);
  if (std::ranges::any_of(rows, mod_entry_needs_refresh)) {
    const auto refreshed = refresh_all(mods, rows);
    if (std::ranges::any_of(refreshed, &RefreshedModEntry::changed)) {
      // A failed save leaves the manifest as it was; the answer shows the refresh all the same.
      (void)mods.store->update([&](BillOfMaterials& current) { return merge_refreshed(current, rows, refreshed); });
    }
    // Replaced only after the merge, which needs the rows as they were before the refresh.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = refreshed[i].entry;
  }
  std::vector<ModEntry> on_disk;
  for_each_unnamed_mod_file(mods.mods_dir, rows, [&](const UnnamedModFile& file) {
    // Here the ".jar" test ignores letter case, so Foo.JAR is a mod too.
    const std::string lowered = core::text::ascii_lower(file.base);
    if (lowered.size() >= 4 && lowered.ends_with(".jar")) on_disk.push_back(server_only_mod_entry(file.path));
  });
  rows.insert(rows.end(), std::make_move_iterator(on_disk.begin()), std::make_move_iterator(on_disk.end()));
  return rows;
}

}  // namespace dravik::server::services
