#include "server/process/mods_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "core/export/bom_reader.hpp"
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

std::atomic<std::uint64_t> temporary_counter{0};

std::error_code errno_error() { return std::error_code(errno, std::system_category()); }

std::string name_of(const fs::path& path) { return core::text::from_utf8_lossy(path.filename().native()); }

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `destination` is a regular file (not a link) of the source's
// size and modification time.
bool is_current(const struct stat& source, const fs::path& destination) {
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return false;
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

std::expected<void, std::error_code> copy_through_temporary(const fs::path& source, const struct stat& info,
                                                            const fs::path& destination) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errno_error());
  const fs::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + ".sync-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(temporary_counter.fetch_add(1)));
  OwnedFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(errno_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (auto copied = copy_bytes(in.get(), out.get()); !copied) return fail(copied.error());
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(errno_error());
  const std::array<struct timespec, 2> times{info.st_atim, info.st_mtim};
  if (::futimens(out.get(), times.data()) != 0) return fail(errno_error());
  if (auto closed = out.close(); !closed) return fail(closed.error());
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(errno_error());
  return {};
}

}  // namespace

ClientOnlyMods read_client_only_mods(const fs::path& bom_path) {
  std::error_code ec;
  if (!fs::is_regular_file(bom_path, ec) || fs::file_size(bom_path, ec) > kMaxManifestBytes || ec) return {};
  std::ifstream in(bom_path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto bom = core::export_::parse_bom_json(text.str());
  if (!bom) return {};
  ClientOnlyMods names;
  for (const auto& mod : bom->mods) {
    if (mod.side == core::export_::ModSide::client) names.insert(mod.filename);
  }
  return names;
}

std::expected<std::size_t, std::error_code> sync_server_mods(const fs::path& source, const fs::path& target,
                                                              const ClientOnlyMods& client_only) {
  auto log = core::log::logger(kLogTarget);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec);

  std::set<std::string, std::less<>> synced;
  if (fs::is_directory(source, ec)) {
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
      const fs::path destination = target / path.filename();
      if (is_current(info, destination)) continue;
      if (auto copied = copy_through_temporary(path, info, destination); !copied) return std::unexpected(copied.error());
      log->info("Synced mod file {} to server mods directory", name);
    }
    if (ec) return std::unexpected(ec);
  }

  if (fs::is_directory(target, ec)) {
    fs::directory_iterator it(target, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec);
      const fs::path path = target / it->path().filename();
      std::error_code status_error;
      if (!fs::is_regular_file(path, status_error)) continue;
      const std::string name = name_of(path);
      if (synced.contains(name)) continue;
      log->info("Purging stale/client-only server mod file {}", name);
      if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error());
    }
    if (ec) return std::unexpected(ec);
  }
  return synced.size();
}

}  // namespace dravik::server::process
