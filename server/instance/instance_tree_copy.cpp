#include "server/instance/instance_tree_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceError;

constexpr std::string_view kInstanceFile = "instance.json";
constexpr std::string_view kCopiedModsFolder = "mods";
constexpr std::string_view kWorldName = "world";
constexpr std::string_view kSavesName = "saves";
constexpr std::string_view kWorldPrefix = "world_";
constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr mode_t kPermissionBits = 07777;

InstanceError errno_error() { return InstanceError::io(std::error_code(errno, std::generic_category())); }

bool is_world_entry(std::string_view name) {
  const std::string lower = core::text::ascii_lower(name);
  return lower == kWorldName || lower == kSavesName || lower.starts_with(kWorldPrefix);
}

bool skipped_by_options(std::string_view name, const TreeCopyOptions& options, bool top_level) {
  if (top_level && (name == kInstanceFile || (name == kCopiedModsFolder && !options.copy_mods))) return true;
  return !options.copy_world && is_world_entry(name);
}

std::expected<void, InstanceError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(errno_error());
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Opened without following a link, so a file swapped for a link after the
// listing is not copied through it.
std::expected<void, InstanceError> copy_regular_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  core::fs::OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return std::unexpected(errno_error());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(InstanceError::io(fmt::format("Cannot copy {}: not a regular file", from.string())));
  }
  const mode_t mode = info.st_mode & kPermissionBits;
  core::fs::OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return std::unexpected(errno_error());
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(errno_error());
    if (count == 0) break;
    if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(count)); !written) return written;
  }
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(errno_error());
  if (auto closed = out.close(); !closed) return std::unexpected(InstanceError::io(closed.error()));
  return {};
}

}  // namespace

std::expected<void, InstanceError> copy_instance_tree(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      const TreeCopyOptions& options, bool top_level) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return std::unexpected(InstanceError::io(ec));
  std::filesystem::directory_iterator it(source, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& from = it->path();
    const std::string name = core::text::from_utf8_lossy(from.filename().string());
    if (skipped_by_options(name, options, top_level)) continue;
    const std::filesystem::path to = target / from.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == std::filesystem::file_type::symlink) {
      core::log::logger(kLogTarget)->warn("Skipping symbolic link {:?} while copying an instance", from.string());
      continue;
    }
    auto copied = type == std::filesystem::file_type::directory
                      ? copy_instance_tree(from, to, options, false)
                      : copy_regular_file(from, to);
    if (!copied) return copied;
  }
  if (ec) return std::unexpected(InstanceError::io(ec));
  return {};
}

}  // namespace dravik::server::instance
