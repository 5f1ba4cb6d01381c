/*
 * Copies a single file or a whole folder beneath one root directory. A file's bytes go into a
 * temporary file beside the destination, which takes the destination's name only once content and
 * mode are complete. A folder is listed in full first; then real sub-folders recurse and
 * everything else goes through the single-file copy. Failures come back as ConfineError values,
 * and the first one ends the copy.
 */
#include "server/web/controllers/files/file_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/web/http/body_sink.hpp"
#include "server/web/controllers/files/file_access.hpp"
#include "server/web/controllers/files/file_reading.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::http;

namespace {

// Upper bound for one copy_file_range call, not for the file: the loop calls again until the
// kernel reports 0 bytes.
constexpr std::size_t kCopyChunk = 1024 * 1024;
// A copy is a new file of the panel's user: it never takes set-user-ID,
// set-group-ID or sticky bits from a file the game server planted.
constexpr mode_t kPermissionBits = 0777;

// Keeps the errno number beside the sentence, because path_refusal picks the answer by number:
// ENOENT becomes 404, EEXIST 409.
core::fs::ConfineError failure(std::string_view what, const std::filesystem::path& rel, int error) {
  return core::fs::ConfineError{std::string(what) + " " + rel.string() + ": " + std::strerror(error), error};
}

// Both descriptors advance their own offsets (the null arguments), so when the kernel copy gives
// up partway, the read loop carries on from the same byte.
std::expected<void, core::fs::ConfineError> copy_bytes(int in, int out, const std::filesystem::path& rel) {
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
    if (copied == 0) return {};
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    // These four mean the kernel cannot copy between this pair of files, so the fallback is tried.
    // Any other error, a full disk for instance, would meet the fallback too and ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(failure("Cannot copy", rel, errno));
    }
    break;  // no in-kernel copy here: plain reads and writes
  }
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Cannot read", rel, errno));
    }
    // A write may take less than it was given: with 65536 bytes read and 40000 written, the next
    // round writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, chunk.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(failure("Cannot write", rel, errno));
      done += put;
    }
  }
}

}  // namespace

// The disposition matters only at the final rename, so under CreateNew an occupied destination is
// reported after the bytes were copied. Until that rename, `to` is left as it was.
std::expected<void, core::fs::ConfineError> copy_one_file(const std::filesystem::path& root,
                                                          const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          core::fs::WriteDisposition disposition) {
  auto in = core::fs::open_beneath_for_reading(root, from);
  if (!in) return std::unexpected(in.error());
  struct stat info {};
  if (::fstat(in->get(), &info) != 0) return std::unexpected(failure("Cannot inspect", from, errno));
  // Also strips the file type bits: 0104755 becomes 0755.
  const mode_t mode = info.st_mode & kPermissionBits;
  auto temp = TempFile::create_beneath(root, to.parent_path(), kTempPrefix, mode);
  if (!temp) return std::unexpected(temp.error());
  if (auto copied = copy_bytes(in->get(), temp->fd(), from); !copied) return copied;
  // The umask applied at creation: the copy takes the source's permission bits exactly.
  if (::fchmod(temp->fd(), mode) != 0) return std::unexpected(failure("Cannot copy", from, errno));
  return temp->rename_into(to, disposition);
}

// Expects `to` to lie outside `from`: the destination is made before the source is listed and
// would otherwise turn up among the children.
std::expected<void, core::fs::ConfineError> copy_folder_tree(const std::filesystem::path& root,
                                                             const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             core::fs::WriteDisposition disposition) {
  // A new folder is the copy's own: what goes into it may replace.
  const auto made = disposition == core::fs::WriteDisposition::CreateNew
                        ? core::fs::create_directory_beneath(root, to, kFolderMode)
                        : core::fs::create_directories_beneath(root, to, kFolderMode);
  if (!made) return made;
  auto fd = core::fs::open_directory_beneath(root, from);
  if (!fd) return std::unexpected(fd.error());
  DIR* listing = ::fdopendir(fd->get());
  if (listing == nullptr) return std::unexpected(failure("Cannot read folder", from, errno));
  // The stream owns the descriptor from here and closedir closes it; keeping it in `fd` as well
  // would close it twice.
  fd->release();
  // Collected before anything is copied, so the listing is closed before the recursion and deep
  // trees do not hold one open stream per level.
  std::vector<std::pair<std::string, bool>> children;  // name, is a real folder
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    // Looks at the entry itself, so a link to a folder is not taken for a real folder and never
    // recursed into. An entry that vanished since it was listed is skipped.
    if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      children.emplace_back(name, true);
    } else if (S_ISREG(own.st_mode) || S_ISLNK(own.st_mode)) {
      children.emplace_back(name, false);
    }
  }
  ::closedir(listing);
  for (const auto& [name, folder] : children) {
    if (folder) {
      if (auto copied = copy_folder_tree(root, from / name, to / name); !copied) return copied;
      continue;
    }
    // Links are read through at their resolved path: the kernel's confinement
    // refuses absolute links even when they stay inside.
    auto resolved = core::fs::resolve_beneath(root, from / name);
    if (!resolved) continue;  // leads out or nowhere
    const auto source = resolved->lexically_relative(root);
    auto target = core::fs::stat_beneath(root, source);
    // Drops links that lead to folders, and entries that are gone or no longer regular files.
    if (!target || !S_ISREG(target->st_mode)) continue;
    // The copy takes the entry's own name, so a link arrives as a regular file with its target's
    // content.
    if (auto copied = copy_one_file(root, source, to / name); !copied) return copied;
  }
  return {};
}

}  // namespace dravik::server::web::controllers::files
