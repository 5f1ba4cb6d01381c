#include "core/fs/confined_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs/mount_points.hpp"
#include "core/text/name_list.hpp"

namespace dravik::core::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEscapes = "Path escapes the allowed folder: {}";
constexpr std::string_view kNulInPath = "Path contains a NUL character";
constexpr std::string_view kNotRegular = "Cannot open {}: it is not a regular file";
constexpr std::string_view kIsFolder = "Cannot write {}: a folder of that name exists";
constexpr std::string_view kTooDeep = "Cannot remove {}: its folders nest deeper than {} levels";
constexpr std::string_view kMovedAway = "Cannot remove {}: the folder was moved while it was being removed";
constexpr std::string_view kIsMountPoint = "Cannot remove {}: it is a mount point; unmount it first";
constexpr std::string_view kMountInside =
    "Cannot remove all of {}: {} is a mount point, left whole with the folders that hold it; unmount it first";
constexpr std::string_view kMountsInside =
    "Cannot remove all of {}: {} are mount points, left whole with the folders that hold them; unmount them first";
constexpr std::string_view kNotAFolder = "{} is not a folder";
constexpr std::string_view kLinkLoop = "Cannot follow the link {}: it leads in a loop";
constexpr std::string_view kSwapped = "Cannot move {}: it was replaced after it was written";
constexpr std::string_view kFolderOntoOther = "Cannot move a folder onto {}: it is not a folder";
constexpr std::string_view kFolderNotEmpty = "Cannot replace {}: it is a folder that is not empty";
constexpr std::string_view kOtherFileSystem = "Cannot move {} to {}: they lie on different file systems";
// The root is where the caller keeps its files (a data folder, say): its
// path is the host's own, and messages go to users.
constexpr std::string_view kRootUnopened = "Cannot open the root folder: {}";
constexpr int kBusyRetries = 8;  // openat2 answers EAGAIN when a rename races the lookup

std::atomic<bool> g_force_fallback{false};
std::atomic<bool> g_openat2_missing{false};

ConfineError escapes(std::string_view rel) {
  return ConfineError{fmt::format(kEscapes, rel), EXDEV, true};
}

ConfineError system_error(std::string_view what, std::string_view rel, int err) {
  return ConfineError{fmt::format("{} {}: {}", what, rel, std::strerror(err)), err, err == EXDEV};
}

// Splits a relative path into its ordinary components, refusing anything that
// could climb out before the file system is even asked.
std::expected<std::vector<std::string>, ConfineError> components_of(const stdfs::path& rel) {
  const std::string& text = rel.native();
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(ConfineError{.message = std::string(kNulInPath), .refused = true});
  }
  if (rel.has_root_path()) return std::unexpected(escapes(text));
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    const std::string& p = part.native();
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::unexpected(escapes(text));
    parts.push_back(p);
  }
  return parts;
}

// An entry of an open folder is named by one plain name of that folder:
// nothing that could lead to another place, nor what the system would cut
// short at a NUL.
std::optional<ConfineError> name_refusal(const FolderEntry& entry) {
  if (entry.name.find('\0') != std::string::npos) {
    return ConfineError{.message = std::string(kNulInPath), .refused = true};
  }
  if (entry.name.empty() || entry.name == "." || entry.name == ".." || entry.name.find('/') != std::string::npos) {
    return escapes(entry.shown);
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

ConfineError root_error(int err) {
  return ConfineError{.message = fmt::format(kRootUnopened, std::strerror(err)), .errno_value = err, .at_root = true};
}

bool is_under(const stdfs::path& candidate, const stdfs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

struct Root {
  stdfs::path path;
  OwnedFd fd;
};

std::expected<Root, ConfineError> open_root(const stdfs::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(root_error(errno));
  return Root{root, OwnedFd(fd)};
}

bool use_fallback() { return g_force_fallback.load() || g_openat2_missing.load(); }

// The fallback: canonical check of the deepest existing ancestor, then a plain open.
std::expected<OwnedFd, ConfineError> open_checked(const Root& root, const std::string& rel, int flags,
                                                  mode_t mode) {
  auto resolved = resolve_beneath(root.path, rel);
  if (!resolved) return std::unexpected(resolved.error());
  int fd = ::open(resolved->c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error("Cannot open", rel, errno));
  return OwnedFd(fd);
}

std::expected<OwnedFd, ConfineError> open_at_root(const Root& root, const std::string& rel, int flags,
                                                  mode_t mode = 0) {
  if (!use_fallback()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      long fd = ::syscall(SYS_openat2, root.fd.get(), rel.c_str(), &how, sizeof how);
      if (fd >= 0) return OwnedFd(static_cast<int>(fd));
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS) break;
      if (errno == EXDEV) return std::unexpected(escapes(rel));
      return std::unexpected(system_error("Cannot open", rel, errno));
    }
    if (errno != ENOSYS) return std::unexpected(system_error("Cannot open", rel, errno));
    g_openat2_missing.store(true);
  }
  return open_checked(root, rel, flags, mode);
}

// Whether the entry `name` of the open folder `dir_fd` is a mount point, told
// without asking the file system mounted there (one that never answers would
// hold the caller): openat2 refuses to cross into it. Where that call does
// not exist, the mount table tells.
bool is_mount_point_entry(int dir_fd, const std::string& name) {
  if (!use_fallback()) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV;
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return false;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS) break;
      return errno == EXDEV;
    }
    if (errno != ENOSYS) return false;
    g_openat2_missing.store(true);
  }
  auto mounts = MountsBelow::of_entry(dir_fd, name);
  return mounts && mounts->is_mount_point(".");
}

// Opens (creating as needed) the folder made of the first `count` components,
// each step resolved from the root again so a link met on the way is checked.
std::expected<OwnedFd, ConfineError> open_folder_creating(const Root& root, const std::vector<std::string>& parts,
                                                          std::size_t count, mode_t mode) {
  auto dir = open_at_root(root, ".", O_PATH | O_DIRECTORY);
  if (!dir) return dir;
  for (std::size_t i = 0; i < count; ++i) {
    std::string prefix = join(parts, i + 1);
    auto next = open_at_root(root, prefix, O_PATH | O_DIRECTORY);
    if (!next && next.error().errno_value == ENOENT) {
      if (::mkdirat(dir->get(), parts[i].c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(system_error("Cannot create folder", prefix, errno));
      next = open_at_root(root, prefix, O_PATH | O_DIRECTORY);
    }
    // The folders before it opened: this very name is the one in the way.
    if (!next && next.error().errno_value == ENOTDIR) {
      return std::unexpected(ConfineError{fmt::format(kNotAFolder, prefix), ENOTDIR});
    }
    if (!next) return next;
    dir = std::move(next);
  }
  return dir;
}

std::expected<OwnedFd, ConfineError> create_leaf(int dir_fd, const std::string& leaf, const std::string& rel,
                                                 WriteDisposition disposition, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, leaf.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST && disposition == WriteDisposition::Replace) {
    // Unlinking never follows a link and cuts any hard link to a file elsewhere.
    if (::unlinkat(dir_fd, leaf.c_str(), 0) != 0) {
      if (errno == EISDIR) return std::unexpected(ConfineError{fmt::format(kIsFolder, rel), EISDIR});
      return std::unexpected(system_error("Cannot replace", rel, errno));
    }
    fd = ::openat(dir_fd, leaf.c_str(), kFlags, mode);
  }
  if (fd < 0) return std::unexpected(system_error("Cannot create", rel, errno));
  return OwnedFd(fd);
}

// The folder holding the last component of `parts`, opened beneath the root.
std::expected<OwnedFd, ConfineError> open_parent(const Root& root, const std::vector<std::string>& parts) {
  return open_at_root(root, join(parts, parts.size() - 1), O_PATH | O_DIRECTORY);
}

struct Leaf {
  Root root;
  OwnedFd parent;
  std::string name;
  std::string rel;

  FolderEntry entry() const { return FolderEntry{parent.get(), name, rel}; }
};

// Root, parent folder and last name of a path that must name an entry below the root.
std::expected<Leaf, ConfineError> leaf_of(const stdfs::path& root, const stdfs::path& rel, std::string_view refusal) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(ConfineError{fmt::format("{} the folder itself", refusal), EBUSY});
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  auto parent = open_parent(*base, *parts);
  if (!parent) return std::unexpected(parent.error());
  return Leaf{std::move(*base), std::move(*parent), parts->back(), join(*parts, parts->size())};
}

// A rename's failure: what stands in the way at the target is named there.
ConfineError rename_error(const FolderEntry& source, const FolderEntry& target, int err) {
  switch (err) {
    case EISDIR:
      return ConfineError{fmt::format(kIsFolder, target.shown), err};
    case ENOTDIR:  // both parents are open folders: the target is no folder
      return ConfineError{fmt::format(kFolderOntoOther, target.shown), err};
    case ENOTEMPTY:
      return ConfineError{fmt::format(kFolderNotEmpty, target.shown), err};
    case EXDEV:  // both beneath the root already: a mount point lies between them
      return ConfineError{fmt::format(kOtherFileSystem, source.shown, target.shown), err};
    default:
      return system_error("Cannot rename", source.shown, err);
  }
}

// Whether the entry `name` of the open folder `dir` is the regular file
// `file` as it was. Size and modification time count too: an inode number
// freed by a removal can come back at once for a new file.
std::expected<bool, int> holds(int dir, const std::string& name, const FileIdentity& file) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return S_ISREG(now.st_mode) && identity_of(now) == file;
}

// One folder on the way down while a tree is removed: its name in the folder
// above and its identity, so climbing back through ".." can be checked.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<bool> mount_root;  // whether a mount begins here, where the system tells
  std::vector<std::string> kept;   // its entries that stay: mount points, and folders holding one
};

// The path of the folder at the bottom of `levels` (and of a child there),
// built only for a message.
std::string level_path(const std::string& rel, const std::vector<Level>& levels, std::string_view child = {}) {
  std::string out = rel;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    out += '/';
    out += levels[i].name;
  }
  if (!child.empty()) {
    out += '/';
    out += child;
  }
  return out;
}

struct Walk {
  const std::string& rel;
  const std::vector<Level>& levels;

  ConfineError fail(std::string_view what, int err, std::string_view child = {}) const {
    return system_error(what, level_path(rel, levels, child), err);
  }
};

std::expected<OwnedFd, ConfineError> open_level(int dir_fd, const char* name, Level& level, const Walk& walk,
                                                std::string_view child) {
  OwnedFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(walk.fail("Cannot open folder", errno, child));
  struct statx st {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO, &st) != 0) {
    return std::unexpected(walk.fail("Cannot inspect", errno, child));
  }
  level.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  level.ino = st.stx_ino;
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    level.mount_root = (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return fd;
}

// Whether `level` lies on another mount than the folder above it. The
// system's mark tells every mount, a bind mount of the same file system
// included, and no btrfs subvolume (a device of its own, but no mount);
// where the system has no such mark, another device is another mount.
bool is_other_mount(const Level& level, dev_t above) { return level.mount_root.value_or(level.dev != above); }

// The error of a removal that left the mount points `mounts` (paths beneath
// the root) whole.
ConfineError mounts_left(const std::string& rel, const std::vector<std::string>& mounts) {
  if (mounts.size() == 1) return ConfineError{fmt::format(kMountInside, rel, mounts.front()), EBUSY};
  return ConfineError{fmt::format(kMountsInside, rel, text::name_list(mounts)), EBUSY};
}

// The removal of `rel` was asked to stop; what it removed stays removed.
ConfineError stopped_removing(const std::string& rel) {
  return ConfineError{fmt::format("Stopped removing {}", rel), ECANCELED};
}

// The path of a child of the folder at the bottom of `levels`, relative to
// the folder being removed, as the mount table is asked about it.
stdfs::path tree_path(const std::vector<Level>& levels, std::string_view child) {
  stdfs::path out;
  for (std::size_t i = 1; i < levels.size(); ++i) out /= levels[i].name;
  return out / child;
}

// Removes the plain entries of the open folder `fd` and answers the name of
// its first sub-folder not `kept`, or an empty name once only the folder
// itself and what it keeps are left. A mount point of the table is answered
// as a sub-folder before anything asks about it.
std::expected<std::string, ConfineError> empty_files_of(int fd, const Walk& walk, const std::stop_token& stop,
                                                        const std::vector<std::string>& kept,
                                                        const MountsBelow& mounts) {
  const int listed = ::dup(fd);
  if (listed < 0) return std::unexpected(walk.fail("Cannot read folder", errno));
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listed);
    return std::unexpected(walk.fail("Cannot read folder", err));
  }
  ::rewinddir(listing);
  std::expected<std::string, ConfineError> outcome{std::string()};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) outcome = std::unexpected(walk.fail("Cannot read folder", errno));
      break;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (std::find(kept.begin(), kept.end(), child) != kept.end()) continue;
    if (stop.stop_requested()) {
      outcome = std::unexpected(stopped_removing(walk.rel));
      break;
    }
    if (!mounts.empty() && mounts.is_mount_point(tree_path(walk.levels, child))) {
      outcome = std::string(child);
      break;
    }
    // An entry gone meanwhile was removed by someone else: that is all
    // this removal wants of it.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      outcome = std::unexpected(walk.fail("Cannot inspect", errno, child));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      outcome = std::string(child);
      break;
    }
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      outcome = std::unexpected(walk.fail("Cannot remove", errno, child));
      break;
    }
  }
  ::closedir(listing);
  return outcome;
}

// Empties and removes the folder `name` of `dir_fd`, never leaving it through
// a link nor into another mount: a mount point met inside stays whole, and
// so do the folders holding it (as rm --one-file-system does). The mount
// points of the table (`mounts`, below the folder) are never opened nor
// inspected; one made after the table was read is told by the system's mark
// once opened. The walk holds one open folder and the names on the way down,
// so its memory grows with the depth, not with the square of it; path text
// is made only for a message.
std::expected<void, ConfineError> remove_tree(int dir_fd, const std::string& name, const std::string& rel,
                                              const std::stop_token& stop, const MountsBelow& mounts) {
  std::vector<Level> levels(1);
  levels[0].name = name;
  const Walk walk{rel, levels};
  auto current = open_level(dir_fd, name.c_str(), levels[0], walk, {});
  if (!current) {
    if (current.error().errno_value == ENOENT) return {};
    return std::unexpected(current.error());
  }
  struct stat parent {};
  if (::fstat(dir_fd, &parent) != 0) return std::unexpected(system_error("Cannot inspect", rel, errno));
  if (is_other_mount(levels[0], parent.st_dev)) {
    return std::unexpected(ConfineError{fmt::format(kIsMountPoint, rel), EBUSY});
  }
  OwnedFd fd = std::move(*current);
  std::vector<std::string> mounts_met;  // left whole
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(stopped_removing(rel));
    auto child = empty_files_of(fd.get(), walk, stop, levels.back().kept, mounts);
    if (!child) return std::unexpected(child.error());
    if (!child->empty()) {
      if (levels.size() > kMaxRemoveDepth) {
        return std::unexpected(ConfineError{fmt::format(kTooDeep, rel, kMaxRemoveDepth), ELOOP, false, true});
      }
      if (!mounts.empty() && mounts.is_mount_point(tree_path(levels, *child))) {
        mounts_met.push_back(level_path(rel, levels, *child));
        levels.back().kept.push_back(std::move(*child));
        continue;
      }
      Level next;
      next.name = *child;
      auto opened = open_level(fd.get(), child->c_str(), next, walk, *child);
      if (!opened && opened.error().errno_value == ENOENT) continue;  // removed meanwhile: list again
      if (!opened) return std::unexpected(opened.error());
      if (is_other_mount(next, levels.back().dev)) {
        mounts_met.push_back(level_path(rel, levels, *child));
        levels.back().kept.push_back(std::move(next.name));
        continue;
      }
      levels.push_back(std::move(next));
      fd = std::move(*opened);
      continue;
    }
    if (levels.size() == 1) break;
    // Back up through "..", which must still be the folder we came down from.
    Level above;
    auto up = open_level(fd.get(), "..", above, walk, {});
    if (!up) return std::unexpected(up.error());
    const Level& expected = levels[levels.size() - 2];
    if (above.dev != expected.dev || above.ino != expected.ino) {
      return std::unexpected(ConfineError{fmt::format(kMovedAway, level_path(rel, levels)), ESTALE});
    }
    fd = std::move(*up);
    if (!levels.back().kept.empty()) {
      // It holds a mount point: it stays, and so does the folder above it.
      std::string holder = std::move(levels.back().name);
      levels.pop_back();
      levels.back().kept.push_back(std::move(holder));
      continue;
    }
    if (::unlinkat(fd.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(walk.fail("Cannot remove", errno));
    }
    levels.pop_back();
  }
  fd = OwnedFd();
  if (!levels[0].kept.empty()) return std::unexpected(mounts_left(rel, mounts_met));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("Cannot remove", rel, errno));
  }
  return {};
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int OwnedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<void, std::error_code> OwnedFd::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<OwnedFd, ConfineError> open_beneath_for_reading(const stdfs::path& root, const stdfs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  std::string joined = join(*parts, parts->size());
  // Non-blocking so a FIFO planted in the tree cannot stall the open.
  auto fd = open_at_root(*base, joined, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_error("Cannot inspect", joined, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ConfineError{fmt::format(kNotRegular, joined), EINVAL, false, true});
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<OwnedFd, ConfineError> open_beneath_for_writing(const stdfs::path& root, const stdfs::path& rel,
                                                              WriteDisposition disposition, mode_t mode) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(ConfineError{fmt::format(kIsFolder, "."), EISDIR});
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  auto dir = open_folder_creating(*base, *parts, parts->size() - 1, 0755);
  if (!dir) return std::unexpected(dir.error());
  return create_leaf(dir->get(), parts->back(), join(*parts, parts->size()), disposition, mode);
}

std::expected<void, ConfineError> create_directories_beneath(const stdfs::path& root, const stdfs::path& rel,
                                                             mode_t mode) {
  auto dir = open_directories_beneath(root, rel, mode);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

std::expected<OwnedFd, ConfineError> open_directories_beneath(const stdfs::path& root, const stdfs::path& rel,
                                                              mode_t mode) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  return open_folder_creating(*base, *parts, parts->size(), mode);
}

std::expected<OwnedFd, ConfineError> create_file_in(const FolderEntry& entry, WriteDisposition disposition,
                                                    mode_t mode) {
  if (auto refused = name_refusal(entry)) return std::unexpected(std::move(*refused));
  return create_leaf(entry.folder, entry.name, entry.shown, disposition, mode);
}

std::expected<void, ConfineError> create_directory_beneath(const stdfs::path& root, const stdfs::path& rel,
                                                           mode_t mode) {
  auto leaf = leaf_of(root, rel, "Cannot create");
  if (!leaf) return std::unexpected(leaf.error());
  if (::mkdirat(leaf->parent.get(), leaf->name.c_str(), mode) != 0) {
    return std::unexpected(system_error("Cannot create folder", leaf->rel, errno));
  }
  return {};
}

std::expected<struct stat, ConfineError> stat_beneath(const stdfs::path& root, const stdfs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  const std::string joined = join(*parts, parts->size());
  auto fd = open_at_root(*base, joined, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_error("Cannot inspect", joined, errno));
  return st;
}

std::expected<struct stat, ConfineError> lstat_beneath(const stdfs::path& root, const stdfs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return stat_beneath(root, rel);
  auto leaf = leaf_of(root, rel, "Cannot inspect");
  if (!leaf) return std::unexpected(leaf.error());
  struct stat st {};
  if (::fstatat(leaf->parent.get(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(system_error("Cannot inspect", leaf->rel, errno));
  }
  return st;
}

std::expected<OwnedFd, ConfineError> open_directory_beneath(const stdfs::path& root, const stdfs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  auto base = open_root(root);
  if (!base) return std::unexpected(base.error());
  return open_at_root(*base, join(*parts, parts->size()), O_RDONLY | O_DIRECTORY);
}

std::expected<void, ConfineError> rename_beneath(const stdfs::path& root, const stdfs::path& from,
                                                 const stdfs::path& to, WriteDisposition disposition,
                                                 std::optional<FileIdentity> only) {
  auto source = leaf_of(root, from, "Cannot move");
  if (!source) return std::unexpected(source.error());
  auto target = leaf_of(root, to, "Cannot replace");
  if (!target) return std::unexpected(target.error());
  return rename_entry(source->entry(), target->entry(), disposition, only);
}

std::expected<void, ConfineError> rename_entry(const FolderEntry& source, const FolderEntry& target,
                                               WriteDisposition disposition, std::optional<FileIdentity> only) {
  for (const FolderEntry* entry : {&source, &target}) {
    if (auto refused = name_refusal(*entry)) return std::unexpected(std::move(*refused));
  }
  if (only) {
    // Gone from its name is no different from replaced there: that file is not what is moved.
    auto same = holds(source.folder, source.name, *only);
    if (!same && same.error() != ENOENT) return std::unexpected(system_error("Cannot move", source.shown, same.error()));
    if (!same || !*same) return std::unexpected(ConfineError{fmt::format(kSwapped, source.shown), ESTALE});
  }
  const unsigned flags = disposition == WriteDisposition::CreateNew ? RENAME_NOREPLACE : 0;
  if (::renameat2(source.folder, source.name.c_str(), target.folder, target.name.c_str(), flags) != 0) {
    // A folder that is not empty can also be EEXIST where nothing asked not to replace.
    const int err = errno == EEXIST && flags == 0 ? ENOTEMPTY : errno;
    return std::unexpected(rename_error(source, target, err));
  }
  return {};
}

std::expected<void, ConfineError> remove_file_beneath_if(const stdfs::path& root, const stdfs::path& rel,
                                                         const FileIdentity& file) {
  auto leaf = leaf_of(root, rel, "Cannot remove");
  if (!leaf) {
    if (leaf.error().errno_value == ENOENT) return {};
    return std::unexpected(leaf.error());
  }
  return remove_entry_if(leaf->entry(), file);
}

std::expected<void, ConfineError> remove_entry_if(const FolderEntry& entry, const FileIdentity& file) {
  if (auto refused = name_refusal(entry)) return std::unexpected(std::move(*refused));
  auto same = holds(entry.folder, entry.name, file);
  if (!same) {
    if (same.error() == ENOENT) return {};
    return std::unexpected(system_error("Cannot inspect", entry.shown, same.error()));
  }
  if (!*same) return {};  // another file took the name: ours is gone already
  if (::unlinkat(entry.folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("Cannot remove", entry.shown, errno));
  }
  return {};
}

std::expected<void, ConfineError> remove_beneath(const stdfs::path& root, const stdfs::path& rel,
                                                 std::stop_token stop) {
  auto leaf = leaf_of(root, rel, "Cannot remove");
  if (!leaf) return std::unexpected(leaf.error());
  // Told before the entry is asked about.
  if (is_mount_point_entry(leaf->parent.get(), leaf->name)) {
    return std::unexpected(ConfineError{fmt::format(kIsMountPoint, leaf->rel), EBUSY});
  }
  struct stat st {};
  if (::fstatat(leaf->parent.get(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(system_error("Cannot inspect", leaf->rel, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // The mount table is read for a folder's walk only. One that cannot be
    // read leaves the system's mark to tell mounts, once a folder is opened.
    const auto mounts = MountsBelow::of_entry(leaf->parent.get(), leaf->name).value_or(MountsBelow::none());
    return remove_tree(leaf->parent.get(), leaf->name, leaf->rel, stop, mounts);
  }
  if (::unlinkat(leaf->parent.get(), leaf->name.c_str(), 0) != 0) {
    return std::unexpected(system_error("Cannot remove", leaf->rel, errno));
  }
  return {};
}

std::expected<stdfs::path, ConfineError> resolve_beneath(const stdfs::path& root, const stdfs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return std::unexpected(parts.error());
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return std::unexpected(root_error(ec.value()));
  stdfs::path current = canonical_root;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    stdfs::path next = current / (*parts)[i];
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Below a file (ENOTDIR) nothing exists either: what is in the way is
      // told by the call that needs a folder there.
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(system_error("Cannot inspect", join(*parts, i + 1), errno));
      }
      for (std::size_t j = i; j < parts->size(); ++j) current /= (*parts)[j];
      return current;
    }
    if (S_ISLNK(st.st_mode)) {
      // A dangling link could be made to point anywhere later: refuse it.
      next = stdfs::canonical(next, ec);
      if (ec == std::errc::too_many_symbolic_link_levels) {
        return std::unexpected(ConfineError{fmt::format(kLinkLoop, join(*parts, i + 1)), ELOOP});
      }
      if (ec || !is_under(next, canonical_root)) return std::unexpected(escapes(rel.native()));
    }
    current = std::move(next);
  }
  return current;
}

namespace detail {
void force_openat2_fallback(bool on) { g_force_fallback.store(on); }
}  // namespace detail

}  // namespace dravik::core::fs
