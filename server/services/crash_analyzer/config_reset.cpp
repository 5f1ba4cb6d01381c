/*
 * Takes a config file out of use by copying it to a backup name and then deleting the original.
 * The copy is written to a temporary part file, synced and closed, then renamed to the first free
 * backup name, and the original is removed as the very last step. That order is what protects the
 * data: a failure before the deletion leaves the original where it was. Each helper gives its
 * error as text, and reset_config_file puts the file's name in front of it.
 */
#include "server/services/crash_analyzer/config_reset.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/fs/temp_name.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

namespace fs = std::filesystem;
using core::fs::ConfineError;
using core::fs::OwnedFd;

constexpr std::size_t kCopyChunk = 64 * 1024;

std::string describe(const ConfineError& error) {
  if (error.escapes) return "the path leads outside the server folder";
  return error.message;
}

std::string system_text(int value) { return std::error_code(value, std::generic_category()).message(); }

// Copies from the current offset of `from` until read gives 0, so an empty file yields an empty
// copy and still counts as success.
std::expected<void, std::string> copy_all(int from, int to) {
  std::array<char, kCopyChunk> buffer{};
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal can interrupt the call before any data has moved; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (got == 0) break;
    // write may take fewer bytes than it was offered. If 65536 were read and the first write takes
    // 40000, the next round offers the remaining 25536 from offset 40000.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(to, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_text(errno));
      }
      written += put;
    }
  }
  // The original is deleted later on the strength of this copy, so its data must have reached the
  // disk first.
  if (::fsync(to) != 0) return std::unexpected(system_text(errno));
  return {};
}

// A name beside the backup that no one else picks: the copy is made there
// and renamed into place whole. A kill midway leaves a temporary of the
// panel's, which no listing shows and the next start removes.
fs::path part_name(const fs::path& backup) { return backup.parent_path() / core::fs::new_temporary_name(); }

// Copies `file_path` to a fresh part file and gives that file's name.
std::expected<fs::path, std::string> copy_to_part(const fs::path& server_dir, const std::string& file_path,
                                                  const fs::path& backup) {
  auto source = core::fs::open_beneath_for_reading(server_dir, file_path);
  if (!source) return std::unexpected(describe(source.error()));
  const fs::path part = part_name(backup);
  auto target = core::fs::open_beneath_for_writing(server_dir, part, core::fs::WriteDisposition::CreateNew);
  if (!target) return std::unexpected(describe(target.error()));
  auto copied = copy_all(source->get(), target->get());
  if (copied) {
    // Closing can still report a write error, so a failed close counts as a failed copy.
    if (auto closed = target->close(); !closed) copied = std::unexpected(closed.error().message());
  }
  // The target is a new file of this call's own making, so it can be removed here without touching
  // an earlier backup.
  if (!copied) {
    (void)core::fs::remove_beneath(server_dir, part);
    return std::unexpected(copied.error());
  }
  return part;
}

// Renames the finished copy to the first free name; an existing file is never replaced.
std::expected<std::string, std::string> place_backup(const fs::path& server_dir, const fs::path& part,
                                                     const std::string& backup_path) {
  // Attempt 0 is the bare name and 1 to 99 add a suffix, so 100 names are tried: "a.bak",
  // "a.bak.1", up to "a.bak.99".
  for (int attempt = 0; attempt <= kBackupNameAttempts; ++attempt) {
    const std::string name = attempt == 0 ? backup_path : fmt::format("{}.{}", backup_path, attempt);
    // CreateNew leaves it to the rename to refuse a taken name. A separate test for existence
    // could be overtaken by another process before the rename.
    auto placed = core::fs::rename_beneath(server_dir, part, name, core::fs::WriteDisposition::CreateNew);
    if (placed) return name;
    // Only a taken name is worth another attempt; any other error would meet the next name too, so
    // the part file is dropped and the error given.
    if (placed.error().errno_value != EEXIST) {
      (void)core::fs::remove_beneath(server_dir, part);
      return std::unexpected(describe(placed.error()));
    }
  }
  (void)core::fs::remove_beneath(server_dir, part);
  return std::unexpected(fmt::format("no free backup name beside '{}'", backup_path));
}

}  // namespace

std::expected<ConfigReset, std::string> reset_config_file(const fs::path& server_dir, const std::string& file_path,
                                                          const std::string& backup_path) {
  auto entry = core::fs::lstat_beneath(server_dir, file_path);
  if (!entry) {
    // A file that is already gone is a success with `had_file` false. An escaping path is kept out
    // of this case, whatever its errno.
    if (!entry.error().escapes && entry.error().errno_value == ENOENT) return ConfigReset{};
    return std::unexpected(fmt::format("Failed to reset '{}': {}", file_path, describe(entry.error())));
  }
  // lstat looks at the entry itself, so a symbolic link is refused here just as a folder is, even
  // when it points to a plain file.
  if (!S_ISREG(entry->st_mode)) return std::unexpected(fmt::format("'{}' is not a plain file", file_path));
  auto part = copy_to_part(server_dir, file_path, backup_path);
  if (!part) return std::unexpected(fmt::format("Failed to back up '{}': {}", file_path, part.error()));
  auto placed = place_backup(server_dir, *part, backup_path);
  if (!placed) return std::unexpected(fmt::format("Failed to back up '{}': {}", file_path, placed.error()));
  // The backup is in place by now. If this removal fails, both the original and the backup remain.
  if (auto removed = core::fs::remove_beneath(server_dir, file_path); !removed) {
    return std::unexpected(fmt::format("Failed to delete corrupted config: {}", describe(removed.error())));
  }
  return ConfigReset{true, std::move(*placed)};
}

}  // namespace dravik::server::services::crash_analyzer
