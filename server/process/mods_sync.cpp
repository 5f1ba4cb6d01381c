#include "server/process/mods_sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>

#include "core/export/bom_reader.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/text/utf8.hpp"
#include "server/process/log_target.hpp"

namespace dravik::server::process {
namespace {

namespace fs = std::filesystem;
using core::fs::OwnedFd;

constexpr std::uintmax_t kMaxManifestBytes = 64ULL << 20;
constexpr std::size_t kCopyBufferBytes = 1 << 16;
constexpr mode_t kFolderMode = 0755;
// The copy lands in the game server's folder owned by the panel's user: it
// never takes set-user-ID, set-group-ID or sticky bits along.
constexpr mode_t kPermissionBits = 0777;
// Opening the target folder, replacing a link found there in between.
constexpr int kOpenAttempts = 3;

std::atomic<std::uint64_t> temporary_counter{0};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::error_code errno_error() { return std::error_code(errno, std::system_category()); }

std::string name_of(const fs::path& path) { return core::text::from_utf8_lossy(path.filename().native()); }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `name` in the target folder is a regular file (not a link) of
// the source's size and modification time.
bool is_current(const struct stat& source, int target_fd, const char* name) {
  struct stat existing {};
  if (::fstatat(target_fd, name, &existing, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(existing.st_mode)) return false;
  return existing.st_size == source.st_size && same_time(existing.st_mtim, source.st_mtim);
}

std::expected<void, std::error_code> copy_bytes(int from, int to) {
  std::array<char, kCopyBufferBytes> buffer;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      done += put;
    }
  }
}

// Copies `source` to `name` in the target folder through a temporary renamed
// over it, both made and renamed within that folder's descriptor: a link
// planted under the name is replaced, never followed.
std::expected<void, std::error_code> copy_through_temporary(const fs::path& source, const struct stat& info,
                                                            int target_fd, const std::string& name) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errno_error());
  const std::string temporary =
      "." + name + ".sync-" + std::to_string(::getpid()) + "-" + std::to_string(temporary_counter.fetch_add(1));
  OwnedFd out(::openat(target_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(errno_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(target_fd, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto copied = copy_bytes(in.get(), out.get()); !copied) return fail(copied.error());
  if (::fchmod(out.get(), info.st_mode & kPermissionBits) != 0) return fail(errno_error());
  const std::array<struct timespec, 2> times{info.st_atim, info.st_mtim};
  if (::futimens(out.get(), times.data()) != 0) return fail(errno_error());
  if (auto closed = out.close(); !closed) return fail(closed.error());
  if (::renameat(target_fd, temporary.c_str(), target_fd, name.c_str()) != 0) return fail(errno_error());
  return {};
}

// The target folder, opened without following a link: the game server owns
// its folder and may turn "mods" into a link to anywhere, whose files the
// purge would then delete. Such a link is removed (the link itself) and a
// real folder made in its place; anything else that is not a folder is
// refused (errc::not_a_directory).
std::expected<OwnedFd, std::error_code> open_real_target(const fs::path& target) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  OwnedFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return std::unexpected(errno_error());
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    OwnedFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno == ENOENT) {
      if (::mkdirat(parent_fd.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error());
      }
      continue;
    }
    struct stat entry {};
    if (::fstatat(parent_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_error());
    if (!S_ISLNK(entry.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    core::log::logger(kLogTarget)->warn("Replaced the link {} in the server folder with a real folder", name);
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_error());
  }
  // Planted again each time it was replaced.
  return std::unexpected(std::make_error_code(std::errc::not_a_directory));
}

std::expected<void, std::error_code> copy_phase(const fs::path& source, int target_fd,
                                                const ClientOnlyMods& client_only,
                                                std::set<std::string, std::less<>>& synced) {
  auto log = core::log::logger(kLogTarget);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path path = source / it->path().filename();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::string name = name_of(path);
    if (client_only.contains(name)) {
      log->debug("Skipping client-only mod {} for server runtime", name);
      continue;
    }
    synced.insert(name);
    const std::string entry = path.filename().string();
    if (is_current(info, target_fd, entry.c_str())) continue;
    if (auto copied = copy_through_temporary(path, info, target_fd, entry); !copied) return copied;
    log->info("Synced mod file {} to server mods directory", name);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

// Deletes every regular file and every link (the link itself, never what it
// leads to) of the target folder that the copy did not supply; folders stay.
std::expected<void, std::error_code> purge_phase(int target_fd, const std::set<std::string, std::less<>>& synced) {
  auto log = core::log::logger(kLogTarget);
  const int listing_fd = ::dup(target_fd);
  if (listing_fd < 0) return std::unexpected(errno_error());
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing_fd));
  if (!dir) {
    const std::error_code error = errno_error();
    ::close(listing_fd);
    return std::unexpected(error);
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(errno_error());
      return {};
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat info {};
    if (::fstatat(target_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    const std::string name = core::text::from_utf8_lossy(raw);
    if (synced.contains(name)) continue;
    log->info("Purging stale/client-only server mod file {}", name);
    if (::unlinkat(target_fd, entry->d_name, 0) != 0) return std::unexpected(errno_error());
  }
}

}  // namespace

ClientOnlyMods read_client_only_mods(const fs::path& bom_path) {
  // A link at the manifest's name is never read through, as the manifest's store never does.
  const auto text = core::fs::read_regular_file_no_follow(bom_path, kMaxManifestBytes);
  if (!text) return {};
  auto bom = core::export_::parse_bom_json(*text);
  if (!bom) return {};
  ClientOnlyMods names;
  for (const auto& mod : bom->mods) {
    if (mod.side == core::export_::ModSide::client) names.insert(mod.filename);
  }
  return names;
}

std::expected<std::size_t, std::error_code> sync_server_mods(const fs::path& source, const fs::path& target,
                                                              const ClientOnlyMods& client_only) {
  auto target_fd = open_real_target(target);
  if (!target_fd) return std::unexpected(target_fd.error());
  std::set<std::string, std::less<>> synced;
  if (auto copied = copy_phase(source, target_fd->get(), client_only, synced); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto purged = purge_phase(target_fd->get(), synced); !purged) return std::unexpected(purged.error());
  return synced.size();
}

}  // namespace dravik::server::process
