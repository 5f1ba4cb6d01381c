/*
 * Reads, writes and copies single files for the preview engine, refusing links and special files
 * as sources. Both readers end in read_regular, which checks the opened descriptor itself, so what
 * is checked is also what is read. Both writers fill a temporary beneath the root and rename it
 * into place, so a reader sees the old file or the whole new one. write_file_beneath_atomic also
 * flushes to disk and makes missing folders; copy_file_beneath does neither, so its caller must
 * have the target folder ready.
 */
#include "server/services/preview/engine_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "core/fs/sparse_copy.hpp"
#include "core/fs/temp_file.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;

// A copy of a file the game server planted is the panel's user's: it never
// takes set-user-ID, set-group-ID or sticky bits along.
constexpr mode_t kPermissionBits = 0777;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string io_error(std::string_view what, const stdfs::path& path, int error) {
  return fmt::format("Could not {} {}: {}.", what, path.string(), errno_text(error));
}

// Reads an opened file whole when it is a regular file of at most `limit` bytes.
std::expected<std::optional<std::string>, std::string> read_regular(int fd, const stdfs::path& shown,
                                                                    std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error("read", shown, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a regular file.", shown.string()));
  std::string content;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_error("read", shown, errno));
    if (got == 0) return std::optional<std::string>(std::move(content));
    // Counts the bytes read instead of relying on st_size, so a file that grows meanwhile is still
    // caught. With a limit of 20000, a chunk of 16384 fits and a further 4000 makes 20384, which
    // is refused; exactly 20000 passes.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(fmt::format("{} is larger than {} bytes; it was not read.", shown.string(), limit));
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_file_beneath(const stdfs::path& root,
                                                                         const stdfs::path& rel, std::size_t limit) {
  auto info = core::fs::lstat_beneath(root, rel);
  if (!info) {
    // A missing file is a success with an empty optional; an existing file of zero bytes gives an
    // empty string instead.
    if (info.error().errno_value == ENOENT) return std::optional<std::string>{};
    return std::unexpected(info.error().message);
  }
  if (!S_ISREG(info->st_mode)) return std::unexpected(fmt::format("{} is not a regular file.", (root / rel).string()));
  // The entry may have changed since the lstat, so read_regular checks the type again on the
  // descriptor.
  auto fd = core::fs::open_beneath_for_reading(root, rel);
  if (!fd) return std::unexpected(fd.error().message);
  return read_regular(fd->get(), root / rel, limit);
}

std::expected<std::optional<std::string>, std::string> read_file_no_follow(const stdfs::path& path,
                                                                           std::size_t limit) {
  // O_NOFOLLOW makes a link in the last component fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting on a FIFO that has no writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  core::fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return std::unexpected(fmt::format("{} is a link, not a regular file.", path.string()));
    return std::unexpected(io_error("read", path, errno));
  }
  return read_regular(fd.get(), path, limit);
}

std::expected<void, std::string> write_file_beneath_atomic(const stdfs::path& root, const stdfs::path& rel,
                                                           std::string_view content, mode_t mode) {
  const stdfs::path folder = rel.parent_path();
  if (!folder.empty()) {
    if (auto made = create_real_directories(root, folder); !made) return made;
  }
  auto temp = core::fs::TempFile::create_beneath(root, folder, core::fs::kTempPrefix, mode);
  if (!temp) return std::unexpected(temp.error().message);
  if (auto appended = temp->append(content); !appended) return std::unexpected(appended.error().message);
  // fchmod sets the exact mode, which the umask cannot reduce. The fsync must come before the
  // rename, or a crash could leave the name on a file whose bytes never reached the disk.
  if (::fchmod(temp->fd(), mode) != 0 || ::fsync(temp->fd()) != 0) return std::unexpected(io_error("write", root / rel, errno));
  if (auto moved = temp->rename_into(rel); !moved) return std::unexpected(moved.error().message);
  // Flushing the folder makes the rename itself last through a crash. An error from here on is
  // returned although the new content is already in place.
  auto dir = core::fs::open_directory_beneath(root, folder);
  if (!dir) return std::unexpected(dir.error().message);
  if (::fsync(dir->get()) != 0) return std::unexpected(io_error("flush", root / folder, errno));
  return {};
}

std::expected<void, std::string> copy_file_beneath(const stdfs::path& source, const stdfs::path& root,
                                                   const stdfs::path& rel, core::fs::WriteDisposition disposition) {
  // Opened without following a link, so a file swapped for one after the
  // listing is not copied through it.
  core::fs::OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return std::unexpected(io_error("open", source, errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(io_error("read", source, errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("{} is neither a file nor a folder; it was not copied.", source.string()));
  }
  // For example, 04755 becomes 0755.
  const mode_t mode = info.st_mode & kPermissionBits;
  // The temporary sits in the target's own folder because a rename cannot cross file systems.
  auto temp = core::fs::TempFile::create_beneath(root, rel.parent_path(), core::fs::kTempPrefix, mode);
  if (!temp) return std::unexpected(temp.error().message);
  // A sparse file planted in the server folder stays sparse in its copy.
  auto copied = core::fs::copy_keeping_holes(in.get(), temp->fd(), static_cast<std::uint64_t>(info.st_size));
  if (!copied) return std::unexpected(io_error("copy", source, copied.error().value()));
  if (::fchmod(temp->fd(), mode) != 0) return std::unexpected(io_error("write", root / rel, errno));
  if (disposition == core::fs::WriteDisposition::Replace) {
    if (auto moved = temp->rename_into(rel); !moved) return std::unexpected(moved.error().message);
    return {};
  }
  // Placed under its name only when nothing took that name meanwhile.
  const stdfs::path temp_rel = temp->release();
  // After release the temporary is no longer cleaned up by its owner, so a failed rename has to
  // remove it here.
  if (auto moved = core::fs::rename_beneath(root, temp_rel, rel, disposition); !moved) {
    (void)core::fs::remove_beneath(root, temp_rel);
    return std::unexpected(moved.error().message);
  }
  return {};
}

std::expected<void, std::string> create_real_directories(const stdfs::path& root, const stdfs::path& rel) {
  stdfs::path at;
  for (const auto& part : rel) {
    if (part.empty() || part == "." ) continue;
    // Refused even where the path would stay inside, as in a/../b; the folder a has been made by
    // then and is left there.
    if (part == "..") return std::unexpected(fmt::format("{} leaves {}.", rel.string(), root.string()));
    // Grows one level per round: a/b/c is made and checked as a, then a/b, then a/b/c.
    at /= part;
    auto made = core::fs::create_directories_beneath(root, at);
    if (!made) return std::unexpected(made.error().message);
    // lstat reports a link as a link, so one that points to a real folder is refused too.
    auto info = core::fs::lstat_beneath(root, at);
    if (!info) return std::unexpected(info.error().message);
    if (!S_ISDIR(info->st_mode)) {
      return std::unexpected(fmt::format("{} is a link or a file, not a folder.", (root / at).string()));
    }
  }
  return {};
}

bool is_filled_real_directory(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::symlink_status(path, ec).type() != stdfs::file_type::directory) return false;
  stdfs::directory_iterator it(path, ec);
  // A folder that cannot be listed counts as not filled.
  return !ec && it != stdfs::directory_iterator();
}

}  // namespace dravik::server::services::preview
