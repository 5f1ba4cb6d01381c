/*
 * Keeps files under temporary names in a folder beside their destination until they are complete.
 * download_incoming and adopt both start from create, which makes the folder and reserves an empty
 * file with a fresh name; the returned IncomingFile owns that path. move_into flushes the file and
 * renames it into place, after which the object owns nothing, while dropping the object earlier
 * removes the file. remove_incoming_leftovers clears what stays behind when a process ends before
 * a destructor could run.
 */
#include "server/services/file_helpers/incoming_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/fs/confined_path.hpp"
#include "core/fs/temp_file.hpp"
#include "core/log/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/status_text.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/util/uuid.hpp"

namespace dravik::server::services {
namespace {

constexpr std::string_view kLogTarget = "dravik_server::services::incoming";
constexpr mode_t kFileMode = 0644;  // narrowed by the umask, like every file the panel writes
constexpr mode_t kFolderMode = 0777;
constexpr std::string_view kRejectedUrl = "Rejected download URL (host is not an allowed CDN): {}";
constexpr std::string_view kDownloadFailed = "Download failed: {}";
constexpr std::string_view kDownloadStatus = "Download failed: HTTP {}";

// Reads errno as it stands, so it must run before any other call that could overwrite it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// The folder as the instance knows it ("mods", "server/mods"): a reply never
// shows where the panel's data lives on the host.
std::string folder_of_instance(const std::filesystem::path& folder) {
  // With a trailing slash filename() is empty, so the name is taken one level up: "x/server/mods/"
  // gives "mods" with the parent "x/server", and the reply shows "server/mods".
  const std::filesystem::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  const std::filesystem::path parent = folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
  if (parent.filename() == "server") return "server/" + name.string();
  return name.string();
}

// Creates `folder` when missing, never the folder that holds it: an
// instance's folder that a delete took away stays away. Refuses one that is
// a link (or whose last step is): the instance's folders are the game
// server's to change, and a link there must not carry the panel's writes elsewhere.
std::expected<void, ModServiceError> real_folder(const std::filesystem::path& folder) {
  // A bare name such as "mods" has no parent, so it is looked up in the working directory.
  const std::filesystem::path owner = folder.has_parent_path() ? folder.parent_path() : ".";
  // EEXIST is let through because it says only that the name is taken, by a folder, a file or a
  // link; the lstat below tells which.
  if (auto made = core::fs::create_directory_beneath(owner, folder.filename(), kFolderMode);
      !made && made.error().errno_value != EEXIST) {
    return std::unexpected(ModServiceError::io(std::move(made.error().message)));
  }
  auto status = core::fs::lstat_beneath(owner, folder.filename());
  if (!status) return std::unexpected(ModServiceError::io(std::move(status.error().message)));
  if (!S_ISDIR(status->st_mode)) {
    return std::unexpected(ModServiceError::io(
        fmt::format("The instance's {} folder is a link or a file, not a folder; nothing was written through it.",
                    folder_of_instance(folder))));
  }
  return {};
}

// Run before the rename in move_into, so that the final name does not come to stand for contents
// the disk has not received yet.
std::expected<void, std::error_code> sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_code());
  const int synced = ::fsync(fd);
  // The error is taken before close, which may set errno itself.
  const std::error_code error = synced == 0 ? std::error_code() : errno_code();
  ::close(fd);
  if (error) return std::unexpected(error);
  return {};
}

ModServiceError download_error(const core::net::HttpError& error) {
  using Kind = core::net::HttpErrorKind;
  switch (error.kind) {
    case Kind::Status: return ModServiceError::upstream(fmt::format(kDownloadStatus, core::net::status_text(error.status)));
    // The incoming folder, not the host, failed.
    case Kind::FileIo: return ModServiceError::io(error.message);
    // A kind added later lands here as well, so one caused by the local disk needs its own case.
    default: return ModServiceError::upstream(fmt::format(kDownloadFailed, error.message));
  }
}

}  // namespace

// "/srv/a/mods" and "/srv/a/mods/" both give "/srv/a/.incoming"; without the step for the trailing
// slash the second would give a folder inside mods.
std::filesystem::path incoming_dir_beside(const std::filesystem::path& owner_folder) {
  std::filesystem::path owner = owner_folder;
  // "mods/" names the same folder as "mods".
  if (!owner.has_filename()) owner = owner.parent_path();
  return owner.parent_path() / kIncomingFolderName;
}

// The source is emptied explicitly: a path left in it would let its destructor delete the file
// that now belongs to this object.
IncomingFile::IncomingFile(IncomingFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
  if (this != &other) {
    // The file owned so far goes first, as nothing would know its path once path_ is overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

IncomingFile::~IncomingFile() { remove(); }

void IncomingFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A destructor has no one to report to, so a failure is dropped and the file waits for
  // remove_incoming_leftovers.
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

std::expected<IncomingFile, ModServiceError> IncomingFile::create(const std::filesystem::path& incoming_dir) {
  if (auto folder = real_folder(incoming_dir); !folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path path = incoming_dir / (std::string(core::fs::kTempPrefix) + core::util::uuid_v4());
  // O_EXCL makes an existing name an error instead of reusing it. The descriptor is closed at once
  // because later writers open the file by its path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return std::unexpected(ModServiceError::io(errno_code()));
  ::close(fd);
  return IncomingFile(std::move(path));
}

std::expected<IncomingFile, ModServiceError> IncomingFile::adopt(const std::filesystem::path& incoming_dir,
                                                                 const std::filesystem::path& existing) {
  // The placeholder reserves the name and is then replaced by the rename. Each error return below
  // drops it, and the existing file stays where it was.
  auto file = create(incoming_dir);
  if (!file) return file;
  if (::rename(existing.c_str(), file->path_.c_str()) == 0) return file;
  if (errno != EXDEV) return std::unexpected(ModServiceError::io(errno_code()));
  std::error_code error;
  // Overwriting is needed here because the empty placeholder already has this name.
  std::filesystem::copy_file(existing, file->path_, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(ModServiceError::io(error));
  std::filesystem::remove(existing, error);
  return file;
}

std::expected<void, ModServiceError> IncomingFile::move_into(const std::filesystem::path& destination) {
  // An object that was moved from, or whose file was already put in place, has no path left to
  // move.
  if (path_.empty()) return std::unexpected(ModServiceError::io(std::make_error_code(std::errc::bad_file_descriptor)));
  if (auto synced = sync_file(path_); !synced) return std::unexpected(ModServiceError::io(synced.error()));
  if (destination.has_parent_path()) {
    if (auto folder = real_folder(destination.parent_path()); !folder) return std::unexpected(std::move(folder.error()));
  }
  // On failure path_ is kept, so this object still owns the file and removes it when dropped.
  if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(ModServiceError::io(errno_code()));
  path_.clear();
  return {};
}

std::expected<IncomingFile, ModServiceError> download_incoming(const core::net::HttpClient& client,
                                                               std::string_view url,
                                                               const std::filesystem::path& incoming_dir,
                                                               std::uint64_t cap) {
  // Refused before any file or connection exists; later hops are checked by the client.
  if (!core::net::is_trusted_download_url(url)) {
    return std::unexpected(ModServiceError::bad_request(fmt::format(kRejectedUrl, url)));
  }
  auto file = IncomingFile::create(incoming_dir);
  if (!file) return file;
  auto downloaded = client.download_to_file(url, file->path(), cap, core::net::TrustPolicy::TrustedHostsOnly);
  // Leaving here drops the file, and with it whatever part of the download was written.
  if (!downloaded) return std::unexpected(download_error(downloaded.error()));
  return file;
}

void remove_incoming_leftovers(const std::filesystem::path& incoming_dir) {
  const auto log = core::log::logger(kLogTarget);
  std::error_code error;
  // A missing folder ends the clean-up silently, since there is nothing to remove.
  const auto status = std::filesystem::symlink_status(incoming_dir, error);
  if (error || !std::filesystem::is_directory(status)) return;
  std::size_t removed = 0;
  std::filesystem::directory_iterator entries(incoming_dir, error);
  // Two error codes are kept apart: one from the listing ends the loop, one from a single entry
  // only costs that entry.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code entry_error;
    // is_directory follows links, so the second test is needed to tell a link to a folder, which
    // is removed, from a real folder, which is skipped.
    if (entries->is_directory(entry_error) && !entries->is_symlink(entry_error)) continue;
    if (std::filesystem::remove(entries->path(), entry_error)) {
      ++removed;
    } else if (entry_error) {
      log->warn("Could not remove left-over {}: {}", entries->path().string(), entry_error.message());
    }
  }
  if (error) log->warn("Could not list {}: {}", incoming_dir.string(), error.message());
  if (removed > 0) log->info("Removed {} left-over incoming files from {}", removed, incoming_dir.string());
}

}  // namespace dravik::server::services
