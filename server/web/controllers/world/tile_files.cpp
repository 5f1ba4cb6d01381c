/*
 * Opens files beneath a folder without following symbolic links below it, in two ways. The
 * component-wise way splits the path, opens the root and steps from one folder descriptor to the
 * next, so a link put in a folder's place makes the step fail. The other way hands the whole path
 * to openat2 and reports a failure as nothing, without a reason. Both check the file type with
 * fstat on the opened descriptor, so the check concerns the very file that will be read.
 */
#include "server/web/controllers/world/tile_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>


namespace dravik::server::web::controllers::world {
namespace {

// Call it directly after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The components of a relative path, or EINVAL for one that is absolute or
// steps through "." or "..".
std::expected<std::vector<std::string>, std::error_code> components(const std::filesystem::path& rel) {
  if (rel.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string text = part.string();
    // A trailing slash yields an empty last component: "a/b/" gives a and b.
    if (text.empty()) continue;
    if (text == "." || text == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    parts.push_back(text);
  }
  return parts;
}

// Links on the way to the root itself are followed; the no-link rule starts below it.
core::fs::OwnedFd open_root(const std::filesystem::path& root) {
  return core::fs::OwnedFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Walks into `parts` from `dir`, never through a link.
std::expected<core::fs::OwnedFd, std::error_code> walk(core::fs::OwnedFd dir, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    // O_NOFOLLOW covers only the last component of a path, which is why each folder is opened by
    // itself.
    core::fs::OwnedFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(last_error());
    // Closes the previous folder, so a deep path holds no growing set of descriptors.
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::expected<OpenedFile, std::error_code> open_regular_no_links(const std::filesystem::path& root,
                                                                  const std::filesystem::path& rel) {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  // Without a component there is no leaf, and back() on an empty vector is undefined.
  if (parts->empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string leaf = parts->back();
  parts->pop_back();
  core::fs::OwnedFd root_fd = open_root(root);
  if (!root_fd.valid()) return std::unexpected(last_error());
  auto dir = walk(std::move(root_fd), *parts);
  if (!dir) return std::unexpected(dir.error());
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  OpenedFile opened;
  opened.fd = core::fs::OwnedFd(::openat(dir->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd.valid()) return std::unexpected(last_error());
  if (::fstat(opened.fd.get(), &opened.info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Reads block normally from here on.
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return opened;
}

std::optional<OpenedFile> open_no_links_at(int dir, const char* rel, bool folder) {
  // Zeroed because openat2 refuses a non-zero mode when no file is to be created.
  open_how how{};
  how.flags = folder ? O_PATH | O_DIRECTORY | O_CLOEXEC : O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  OpenedFile opened;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  opened.fd = core::fs::OwnedFd(static_cast<int>(fd));
  // A folder is returned without fstat, so its info stays zeroed and must not be read.
  if (folder) return opened;
  if (::fstat(opened.fd.get(), &opened.info) != 0 || !S_ISREG(opened.info.st_mode)) return std::nullopt;
  return opened;
}

}  // namespace dravik::server::web::controllers::world
