#include "server/web/controllers/files/file_reading.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

struct Entry {
  std::string name;
  bool is_dir = false;
  nlohmann::ordered_json json;
};

// One listed entry; none when its own metadata cannot be read.
std::optional<Entry> entry_of(int dir_fd, const JailedPath& folder, std::string_view query_path, std::string name,
                              const std::vector<core::export_::ConfigFileEntry>& synced) {
  struct stat own {};
  if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const std::filesystem::path rel = folder.rel / name;
  std::string path;
  bool is_dir = S_ISDIR(own.st_mode);
  if (S_ISLNK(own.st_mode)) {
    auto resolved = core::fs::resolve_beneath(folder.root, rel);
    struct stat target {};
    if (resolved) {
      const auto canonical = resolved->lexically_relative(folder.root);
      path = canonical.generic_string();
      // The resolved path: the kernel's confinement refuses absolute links even when they stay inside.
      auto followed = core::fs::stat_beneath(folder.root, canonical);
      is_dir = followed && S_ISDIR(followed->st_mode);
    } else if (::fstatat(dir_fd, name.c_str(), &target, 0) == 0) {
      path = name;  // leads out of the folder: the bare name only
      is_dir = S_ISDIR(target.st_mode);
    } else {
      path = query_path.empty() ? name : fmt::format("{}/{}", query_path, name);
    }
  } else {
    path = rel.generic_string();
  }
  const auto extension = is_dir ? std::nullopt : extension_of(name);
  const bool can_sync = extension && core::paths::is_config_sync_extension(*extension);
  const std::string in_config = config_form(path);
  const bool is_synced = can_sync && std::ranges::any_of(synced, [&](const auto& row) {
                           return row.path == in_config || row.path == path;
                         });
  nlohmann::ordered_json json;
  json["name"] = core::text::from_utf8_lossy(name);
  json["path"] = core::text::from_utf8_lossy(path);
  json["isDir"] = is_dir;
  json["size"] = is_dir ? std::uint64_t{0} : static_cast<std::uint64_t>(own.st_size);
  json["modified"] = own.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(own.st_mtim.tv_sec) : std::uint64_t{0};
  if (extension && core::text::is_valid_utf8(*extension)) {
    json["extension"] = std::string(*extension);
  } else {
    json["extension"] = nullptr;
  }
  json["isSyncedConfig"] = is_synced;
  json["canSyncConfig"] = can_sync;
  return Entry{std::move(name), is_dir, std::move(json)};
}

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

std::expected<nlohmann::ordered_json, ApiError> list_files(const AppState& state, std::string_view id,
                                                           std::string_view path) {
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
  std::vector<Entry> entries;
  while (const dirent* item = ::readdir(listing)) {
    std::string name = item->d_name;
    if (name == "." || name == ".." || name.starts_with(kTempPrefix)) continue;
    if (auto entry = entry_of(::dirfd(listing), *target, path, std::move(name), bom->configs)) {
      entries.push_back(std::move(*entry));
    }
  }
  ::closedir(listing);
  for (auto& entry : entries) entry.name = core::text::to_lower(core::text::from_utf8_lossy(entry.name));
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (auto& entry : entries) files.push_back(std::move(entry.json));
  nlohmann::ordered_json reply;
  reply["currentPath"] = core::text::from_utf8_lossy(target->slash_form());
  reply["files"] = std::move(files);
  return reply;
}

std::expected<nlohmann::ordered_json, ApiError> read_file_content(const AppState& state, std::string_view id,
                                                                  std::string_view path) {
  auto file = open_file(state, id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::uint64_t length = file->length;
  if (length > kMaxEditableBytes) return std::unexpected(ApiError::bad_request(fmt::format(kTooLarge, length)));
  auto bytes = read_whole(file->fd.get());
  if (!bytes) return std::unexpected(map_io_error(bytes.error()));
  if (bytes->size() > kMaxEditableBytes) return std::unexpected(ApiError::bad_request(fmt::format(kTooLarge, bytes->size())));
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
