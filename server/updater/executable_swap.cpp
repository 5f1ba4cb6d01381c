/*
 * Replaces an installed executable by writing a complete copy beside it and renaming that over the
 * old file. Since rename is atomic within a file system, the path leads to either the old or the
 * new content, never to a half-written file. Content and mode are flushed before the rename and
 * the folder after it. Copies left by an interrupted swap are recognised by their name prefix and
 * removed separately.
 */
#include "server/updater/executable_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/util/uuid.hpp"

namespace dravik::server::updater {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kOwnExecutableLink = "/proc/self/exe";
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
constexpr mode_t kPermissionBits = 07777;

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Copies from the current offsets until end of file, retrying calls that a signal interrupted.
std::expected<void, std::string> copy_content(int from, int to) {
  std::array<char, kCopyChunkBytes> buffer;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure(system_error_text(errno));
    if (got == 0) return {};
    // write() may accept less than asked: if it takes 40000 of 65536 bytes, the next round sends
    // the remaining 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return Failure(system_error_text(errno));
      done += written;
    }
  }
}

// Writes the copy that will be renamed over the executable.
std::expected<void, std::string> write_copy(const std::filesystem::path& replacement,
                                            const std::filesystem::path& copy, mode_t mode) {
  core::fs::OwnedFd source(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return Failure(system_error_text(errno));
  // O_EXCL refuses a name that already exists, and 0600 keeps the unfinished copy private to its
  // owner until the final mode is set.
  core::fs::OwnedFd target(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!target.valid()) return Failure(system_error_text(errno));
  if (auto copied = copy_content(source.get(), target.get()); !copied) return copied;
  // fchmod() is not subject to the umask, so the mode arrives exactly. It comes before fsync() so
  // that the flush covers it too.
  if (::fchmod(target.get(), mode) != 0 || ::fsync(target.get()) != 0) return Failure(system_error_text(errno));
  // Closed explicitly because a late write error may surface only here, while the rename can still
  // be called off.
  if (auto closed = target.close(); !closed) return Failure(closed.error().message());
  return {};
}

// ".<stem>.__temp__": the copy's name before its unique tag.
std::string swap_copy_prefix(const std::filesystem::path& installed) {
  return fmt::format(".{}.__temp__", installed.stem().string());
}

// Makes the rename itself durable. Errors are ignored, because by then the new file is already in
// place.
void sync_folder(const std::filesystem::path& folder) {
  core::fs::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

// Linux appends " (deleted)" to this link's text once the running file has been replaced, so take
// the path before the swap.
std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink(kOwnExecutableLink, error);
  if (error) return Failure(error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> replace_executable(const std::filesystem::path& replacement,
                                                                     const std::filesystem::path& executable) {
  std::error_code error;
  // Resolves symbolic links, so the rename replaces the real file and leaves a link pointing to it
  // intact.
  const std::filesystem::path installed = std::filesystem::canonical(executable, error);
  if (error) return Failure(error.message());
  const std::filesystem::path folder = installed.parent_path();
  if (folder.empty() || !installed.has_filename()) return Failure(std::string("executable has no known parent folder"));

  struct stat current {};
  if (::stat(installed.c_str(), &current) != 0) return Failure(system_error_text(errno));
  // The copy sits in the same folder because rename() cannot cross file systems; the UUID keeps
  // separate attempts from sharing a name.
  const std::filesystem::path copy = folder / (swap_copy_prefix(installed) + core::util::uuid_v4());
  // The mask drops the file type bits and keeps the permissions: 0100755 becomes 0755.
  if (auto written = write_copy(replacement, copy, current.st_mode & kPermissionBits); !written) {
    std::filesystem::remove(copy, error);
    return Failure(std::move(written.error()));
  }
  if (::rename(copy.c_str(), installed.c_str()) != 0) {
    // Saved first, since removing the copy may overwrite errno.
    const int rename_error = errno;
    std::filesystem::remove(copy, error);
    return Failure(system_error_text(rename_error));
  }
  sync_folder(folder);
  return installed;
}

// Returns how many copies were removed, 0 also when the path or folder cannot be read. It must not
// run during a swap of the same executable, whose unfinished copy has the same prefix.
std::size_t remove_stale_swap_copies(const std::filesystem::path& executable) {
  std::error_code error;
  const std::filesystem::path installed = std::filesystem::canonical(executable, error);
  if (error || !installed.has_filename()) return 0;
  const std::string prefix = swap_copy_prefix(installed);
  std::size_t removed = 0;
  std::filesystem::directory_iterator entries(installed.parent_path(), error);
  if (error) return 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // Checks the entry itself without following links, so links and folders with a matching name
    // are left alone.
    if (entry.symlink_status(error).type() != std::filesystem::file_type::regular) continue;
    // A copy that cannot be removed is left uncounted and the walk goes on.
    if (std::filesystem::remove(entry.path(), error)) ++removed;
  }
  return removed;
}

}  // namespace dravik::server::updater
