#include "server/web/controllers/files/file_reading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "core/concurrency/fair_timed_semaphore.hpp"
#include "core/fs/mount_points.hpp"
#include "core/json/writer.hpp"
#include "core/paths/config_sync.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/files/file_names.hpp"
#include "server/web/controllers/files/file_access.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::routing;

namespace {

constexpr std::string_view kDirectoryNotFound = "Directory not found: {}";
constexpr std::string_view kTooLarge = "File size ({} bytes) exceeds maximum editable limit of 10 MiB";
constexpr std::string_view kNotText = "File content is binary or not valid UTF-8 text";
constexpr std::string_view kDownloadDetail = "Downloaded file '{}' in instance '{}'";

// The text after the name's last dot, unless that dot starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// One listed entry, kept small: a folder of hundreds of thousands of
// entries is held whole while it is sorted.
struct Entry {
  std::string name;
  std::string key;  // the lower-cased name when it differs from `name`
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;

  std::string_view sort_key() const { return key.empty() ? std::string_view(name) : std::string_view(key); }
};

Entry make_entry(std::string name, bool is_dir, std::uint64_t size, std::uint64_t modified) {
  Entry entry{std::move(name), {}, is_dir, size, modified};
  std::string lowered = core::text::to_lower(core::text::from_utf8_lossy(entry.name));
  if (lowered != entry.name) entry.key = std::move(lowered);
  return entry;
}

// One listed entry; none when its own metadata cannot be read. Its path is
// its own (a link's too), so what the client does to it acts on the entry.
std::optional<Entry> entry_of(int dir_fd, const JailedPath& folder, std::string name) {
  struct stat own {};
  if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  bool is_dir = S_ISDIR(own.st_mode);
  if (S_ISLNK(own.st_mode)) {
    // Where it leads, checked beneath the folder: the kernel's confinement
    // refuses absolute links even when they stay inside.
    if (auto resolved = core::fs::resolve_beneath(folder.root, folder.rel / name)) {
      auto followed = core::fs::stat_beneath(folder.root, resolved->lexically_relative(folder.root));
      is_dir = followed && S_ISDIR(followed->st_mode);
    } else if (struct stat target {}; ::fstatat(dir_fd, name.c_str(), &target, 0) == 0) {
      is_dir = S_ISDIR(target.st_mode);
    } else {
      is_dir = false;
    }
  }
  return make_entry(std::move(name), is_dir, is_dir ? 0 : static_cast<std::uint64_t>(own.st_size),
                    own.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(own.st_mtim.tv_sec) : 0);
}

// Folders of more entries than this wait for a turn of AppState::large_listings.
constexpr std::size_t kLargeListingEntries = 20000;
constexpr auto kLargeListingWait = std::chrono::seconds(60);
constexpr std::string_view kListingBusy = "Too many large folders are being listed at once; try again shortly";

// Holds a large-listing slot, once taken, until the listing's reply is built.
class ListingSlot {
 public:
  explicit ListingSlot(core::concurrency::FairTimedSemaphore& turns) : turns_(turns) {}
  ListingSlot(const ListingSlot&) = delete;
  ListingSlot& operator=(const ListingSlot&) = delete;
  ~ListingSlot() {
    if (held_) turns_.release();
  }
  bool take() {
    held_ = turns_.try_acquire_for(kLargeListingWait);
    return held_;
  }

 private:
  core::concurrency::FairTimedSemaphore& turns_;
  bool held_ = false;
};

// Writes the listing's JSON text straight into one string of the exact
// size: a first pass measures, the second writes, so the reply is the only
// copy of the text and never grows by reallocation.
class ListingWriter {
 public:
  ListingWriter(const JailedPath& folder, const std::vector<core::export_::ConfigFileEntry>& synced)
      : prefix_(folder.is_root() ? std::string() : folder.slash_form() + "/") {
    for (const auto& row : synced) synced_.insert(row.path);
  }

  std::string write(std::string_view current_path, const std::deque<Entry>& entries,
                    const std::vector<std::uint32_t>& order) {
    nlohmann::ordered_json head;
    head["currentPath"] = core::text::from_utf8_lossy(current_path);
    const std::string opening = core::json::to_compact(head);  // {"currentPath":"..."}
    constexpr std::string_view kFiles = ",\"files\":[";
    constexpr std::string_view kClosing = "]}";
    std::size_t total = opening.size() - 1 + kFiles.size() + kClosing.size();
    for (std::size_t i = 0; i < order.size(); ++i) total += text_of(entries[order[i]]).size() + (i > 0 ? 1 : 0);
    std::string out;
    out.reserve(total);
    out.append(opening, 0, opening.size() - 1);
    out += kFiles;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) out += ',';
      out += text_of(entries[order[i]]);
    }
    out += kClosing;
    return out;
  }

 private:
  // One row, written piece by piece: a value tree per row would cost more
  // than the rest of the listing, and each row is written twice.
  const std::string& text_of(const Entry& entry) {
    const std::string path = prefix_ + entry.name;
    const auto extension = entry.is_dir ? std::nullopt : extension_of(entry.name);
    const bool can_sync = extension && core::paths::is_config_sync_extension(*extension);
    const bool is_synced = can_sync && (synced_.contains(config_form(path)) || synced_.contains(path));
    scratch_.clear();
    scratch_ += "{\"name\":";
    append_utf8(entry.name);
    scratch_ += ",\"path\":";
    append_utf8(path);
    fmt::format_to(std::back_inserter(scratch_), ",\"isDir\":{},\"size\":{},\"modified\":{},\"extension\":",
                   entry.is_dir, entry.size, entry.modified);
    if (extension && core::text::is_valid_utf8(*extension)) {
      core::json::append_quoted(scratch_, *extension);
    } else {
      scratch_ += "null";
    }
    fmt::format_to(std::back_inserter(scratch_), ",\"isSyncedConfig\":{},\"canSyncConfig\":{}}}", is_synced,
                   can_sync);
    return scratch_;
  }

  // Names are bytes on disk: invalid UTF-8 is shown with U+FFFD.
  void append_utf8(std::string_view bytes) {
    if (core::text::is_valid_utf8(bytes)) {
      core::json::append_quoted(scratch_, bytes);
    } else {
      core::json::append_quoted(scratch_, core::text::from_utf8_lossy(bytes));
    }
  }

  std::string prefix_;
  std::unordered_set<std::string> synced_;
  std::string scratch_;
};

// The regular file at `path`, opened; 404 "File not found: {path}" for anything else.
std::expected<core::fs::OwnedFd, ApiError> open_regular(const JailedPath& target, std::string_view path) {
  auto info = stat_of(target);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info || !S_ISREG((*info)->st_mode)) return std::unexpected(ApiError::not_found(fmt::format(kFileNotFound, path)));
  auto fd = core::fs::open_beneath_for_reading(target.root, target.rel);
  if (!fd) return std::unexpected(jail_error(fd.error()));
  return std::move(*fd);
}

struct OpenedFile {
  JailedPath target;
  core::fs::OwnedFd fd;
  std::uint64_t length = 0;
};

// The regular file at `path` of the instance, opened, with its length.
std::expected<OpenedFile, ApiError> open_file(const AppState& state, std::string_view id, std::string_view path) {
  auto target = jailed(state, id, path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto fd = open_regular(*target, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) {
    return std::unexpected(map_io_error(std::error_code(errno, std::generic_category())));
  }
  return OpenedFile{std::move(*target), std::move(*fd), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

std::expected<std::string, ApiError> list_files(const AppState& state, std::string_view id, std::string_view path) {
  auto target = jailed(state, id, path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto info = stat_of(*target);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info || !S_ISDIR((*info)->st_mode)) return std::unexpected(ApiError::not_found(fmt::format(kDirectoryNotFound, path)));
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  auto bom = context->bom->current();
  if (!bom) return std::unexpected(ApiError::internal(bom.error()));

  auto fd = core::fs::open_directory_beneath(target->root, target->rel);
  if (!fd) return std::unexpected(jail_error(fd.error()));
  DIR* listing = ::fdopendir(fd->get());
  if (listing == nullptr) return std::unexpected(map_io_error(std::error_code(errno, std::generic_category())));
  fd->release();
  ListingSlot slot(*state.large_listings);
  // A mount point is listed by what the folder itself says of it: asked
  // about, a file system that stopped answering would hold the listing.
  const auto mounts =
      core::fs::MountsBelow::of_entry(::dirfd(listing), "").value_or(core::fs::MountsBelow::none());
  std::deque<Entry> entries;  // grows without moving what it holds
  while (const dirent* item = ::readdir(listing)) {
    std::string name = item->d_name;
    if (name == "." || name == ".." || name.starts_with(kTempPrefix)) continue;
    if (!mounts.empty() && mounts.is_mount_point(name)) {
      entries.push_back(make_entry(std::move(name), item->d_type == DT_DIR, 0, 0));
    } else if (auto entry = entry_of(::dirfd(listing), *target, std::move(name))) {
      entries.push_back(std::move(*entry));
    }
    if (entries.size() == kLargeListingEntries && !slot.take()) {
      ::closedir(listing);
      return std::unexpected(ApiError::service_unavailable(std::string(kListingBusy)));
    }
  }
  ::closedir(listing);
  std::vector<std::uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0U);
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return entries[a].sort_key() < entries[b].sort_key();
  });
  ListingWriter writer(*target, bom->configs);
  return writer.write(target->slash_form(), entries, order);
}

std::expected<nlohmann::ordered_json, ApiError> read_file_content(const AppState& state, std::string_view id,
                                                                  std::string_view path) {
  auto file = open_file(state, id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t length = file->length;
  if (length > kMaxEditableBytes) return std::unexpected(ApiError::bad_request(fmt::format(kTooLarge, length)));
  // The file may grow after it was measured: never read more than one byte past the limit.
  auto bytes = read_capped(file->fd.get(), kMaxEditableBytes);
  if (!bytes) return std::unexpected(map_io_error(bytes.error()));
  if (bytes->size() > kMaxEditableBytes) {
    struct stat now {};
    const std::uint64_t grown = ::fstat(file->fd.get(), &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : bytes->size();
    return std::unexpected(ApiError::bad_request(fmt::format(kTooLarge, std::max<std::uint64_t>(grown, bytes->size()))));
  }
  if (!core::text::is_valid_utf8(*bytes)) return std::unexpected(ApiError::bad_request(std::string(kNotText)));
  nlohmann::ordered_json reply;
  reply["path"] = std::string(path);
  reply["content"] = std::move(*bytes);
  reply["size"] = length;
  return reply;
}

std::expected<Download, ApiError> open_download(const AppState& state, std::string_view id, std::string_view path,
                                                std::string_view user) {
  auto file = open_file(state, id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string name = file->target.absolute().filename().string();
  if (state.audit) {
    audit::append_audit_entry(*state.audit, user, audit::kFileDownload, fmt::format(kDownloadDetail, path, id));
  }
  return Download{std::move(file->fd), file->length, name.empty() ? std::string(kDefaultDownloadName) : core::text::from_utf8_lossy(name),
                  std::string(download_content_type(name))};
}

}  // namespace dravik::server::web::controllers::files
