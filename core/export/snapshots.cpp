/*
 * Saves, lists, loads and deletes manifest copies in a folder below the instance. No state is held
 * between calls: the folder is the only record, and a snapshot's time and label are read back from
 * its file name. Each operation checks for links before it uses the folder. Saving leaves the
 * choice of a free name to `publish_under_free_name`, while loading and deleting both find their
 * file through `existing_snapshot`.
 */
#include "core/export/snapshots.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "core/export/mods_markdown.hpp"
#include "core/export/new_file.hpp"
#include "core/export/snapshot_names.hpp"
#include "core/text/utf8.hpp"
#include "core/time/epoch_millis.hpp"

namespace dravik::core::export_ {
namespace {

namespace stdfs = std::filesystem;

// Saves within one millisecond move on to the next free millisecond; this
// many are tried before giving up.
constexpr std::size_t kNameAttempts = 1000;
constexpr std::string_view kNotFound = "Snapshot file not found: {}";

stdfs::path snapshot_folder(const stdfs::path& instance_dir) { return instance_dir / kSnapshotFolder; }

// A snapshot folder that is a link, or lies in an instance folder that is
// one (an id is taken from the request without a lookup), may lead anywhere,
// so it is never followed: not there for reading, refused for writing.
bool is_linked(const stdfs::path& folder) {
  std::error_code ec;
  // symlink_status looks at the entry itself, not at what it points to. A folder that does not
  // exist yet is no link, so a first save can go on to create it.
  return stdfs::is_symlink(stdfs::symlink_status(folder, ec)) ||
         stdfs::is_symlink(stdfs::symlink_status(folder.parent_path(), ec));
}

ExportError io_error(const std::error_code& ec) { return ExportError::io(ec.message()); }

// Shared by saving and listing, so both fill the counts and the loader text alike. File name,
// label and time come from the caller because the two get them in different ways.
SnapshotInfo describe(std::string filename, std::string label, std::int64_t created_at, const BillOfMaterials& bom) {
  return SnapshotInfo{std::move(filename), std::move(label), created_at, bom.mods.size(), bom.minecraft_version,
                      loader_label(bom.mod_loader)};
}

// Only a plain name of a regular file directly in the folder; a link counts
// as missing, so nothing outside the folder is ever read or removed.
std::optional<stdfs::path> existing_snapshot(const stdfs::path& instance_dir, std::string_view filename) {
  // The name is checked before it is joined to the folder; a separator in it could otherwise lead
  // elsewhere.
  if (!is_plain_snapshot_name(filename) || is_linked(snapshot_folder(instance_dir))) return std::nullopt;
  stdfs::path path = snapshot_folder(instance_dir) / filename;
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(path, ec))) return std::nullopt;
  return path;
}

std::expected<std::string, std::error_code> read_whole_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open may leave errno at 0, which would read as success, so EIO stands in.
  if (!in) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::ostringstream content;
  // An empty file sets the fail bit on `content`, not on `in`, so it comes back as empty text and
  // is left to the JSON parser.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return std::move(content).str();
}

// Gives nothing for an entry that can't be listed, so one bad file does not hide the others.
std::optional<SnapshotInfo> read_listed(const stdfs::directory_entry& entry) {
  std::error_code ec;
  // is_regular_file follows links and is true for a link to a file, hence the separate link test.
  if (!entry.is_regular_file(ec) || ec || entry.is_symlink(ec)) return std::nullopt;
  const std::string raw_name = entry.path().filename().string();
  if (!has_json_extension(raw_name)) return std::nullopt;
  auto content = read_whole_file(entry.path());
  if (!content) return std::nullopt;
  auto bom = parse_bom_json(*content);
  if (!bom) return std::nullopt;
  // The label is the one from the file name, with spaces for `_`, and may differ from what was
  // passed to `save_snapshot`.
  auto [created_at, label] = parse_snapshot_name(raw_name);
  return describe(text::from_utf8_lossy(raw_name), std::move(label), created_at, *bom);
}

}  // namespace

std::expected<SnapshotInfo, ExportError> save_snapshot(const stdfs::path& instance_dir, std::string_view label,
                                                       const BillOfMaterials& bom, const MillisClock& now) {
  const stdfs::path folder = snapshot_folder(instance_dir);
  // Has to come before the folder is created, as create_directories would accept a link to a
  // directory.
  if (is_linked(folder)) return std::unexpected(io_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));

  // An empty `now` means the system clock. A negative time is raised to 0, so the file name never
  // starts with a minus.
  const std::int64_t first_millis = std::max<std::int64_t>(0, now ? now() : time::now_unix_millis());
  std::int64_t created_at = first_millis;
  auto name = publish_under_free_name(
      folder, write_bom_pretty(bom),
      [&](std::size_t attempt) {
        // Keeps the time in step with the name being tried. If 1500_a.json and 1501_a.json exist
        // and the clock says 1500, attempt 2 stores 1502, and that value is still here when the
        // call returns.
        created_at = first_millis + static_cast<std::int64_t>(attempt);
        return snapshot_file_name(created_at, label);
      },
      kNameAttempts);
  if (!name) return std::unexpected(io_error(name.error()));
  return describe(std::move(*name), std::string(label), created_at, bom);
}

std::expected<std::vector<SnapshotInfo>, ExportError> list_snapshots(const stdfs::path& instance_dir) {
  const stdfs::path folder = snapshot_folder(instance_dir);
  std::error_code ec;
  // A linked folder is treated like a missing one, so the caller gets an empty list and no error.
  if (is_linked(folder) || !stdfs::is_directory(stdfs::symlink_status(folder, ec))) return std::vector<SnapshotInfo>{};

  std::vector<SnapshotInfo> snapshots;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  // On an error increment(ec) turns the iterator into the end iterator: the loop stops, and the
  // check after it reports the failure instead of a partial list.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (auto info = read_listed(*it)) snapshots.push_back(std::move(*info));
  }
  if (ec) return std::unexpected(io_error(ec));
  // Snapshots with equal times keep the order in which the directory gave them, which is
  // unspecified.
  std::ranges::stable_sort(snapshots, std::ranges::greater{}, &SnapshotInfo::created_at);
  return snapshots;
}

std::expected<BillOfMaterials, ExportError> load_snapshot(const stdfs::path& instance_dir, std::string_view filename) {
  const auto path = existing_snapshot(instance_dir, filename);
  if (!path) return std::unexpected(ExportError::invalid_format(fmt::format(fmt::runtime(kNotFound), filename)));
  auto content = read_whole_file(*path);
  if (!content) return std::unexpected(io_error(content.error()));
  auto bom = parse_bom_json(*content);
  // A file that was read but does not parse is a JSON error, apart from the I/O error above.
  if (!bom) return std::unexpected(ExportError::json(std::move(bom.error().message)));
  return std::move(*bom);
}

std::expected<bool, ExportError> delete_snapshot(const stdfs::path& instance_dir, std::string_view filename) {
  const auto path = existing_snapshot(instance_dir, filename);
  if (!path) return false;
  std::error_code ec;
  // remove returns false without an error when the file vanished after the lookup. That counts as
  // deleted, since the file is gone either way.
  if (!stdfs::remove(*path, ec) && ec) return std::unexpected(io_error(ec));
  return true;
}

nlohmann::json snapshot_info_to_json(const SnapshotInfo& info) {
  // nlohmann::json sorts object keys, so the output order does not depend on the order written
  // here.
  return nlohmann::json{{"filename", info.filename},
                        {"label", info.label},
                        {"createdAt", info.created_at},
                        {"modCount", info.mod_count},
                        {"minecraftVersion", info.minecraft_version},
                        {"modLoader", info.mod_loader}};
}

}  // namespace dravik::core::export_
