/*
 * Moves world folders and removes emptied ones, working entry by entry through open directory
 * descriptors. The public functions first turn their paths into ones relative to the root by
 * comparing text, then hand these to the fs helpers, which deal with what is on disk. A move
 * checks source and destination, creates the destination, then recurses, renaming each file and
 * copying it when the rename reports another file system. The first hard error ends the walk with
 * nothing rolled back: files already moved stay in the destination, and their count is not
 * returned.
 */
#include "core/world/world_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/fs/folder_entries.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOutsideRoot = "{} lies outside the data directory";
constexpr std::string_view kIntoItself = "Cannot move {} into {}: the destination lies inside it";
constexpr std::string_view kTooDeepToMove = "Cannot move {}: its folders nest deeper than {} levels";
constexpr std::string_view kNotRegularCopy = "Cannot copy {}: it is not a regular file";
constexpr std::string_view kReplacedWhileMoved = "Cannot move {}: the folder was replaced while it was being moved";
constexpr std::size_t kCopyBufferBytes = 256 * 1024;
// Only these four are taken from a dimension, in this order; other entries of the source folder
// are not touched.
constexpr std::array<std::string_view, 4> kDimensionFolders = {"region", "entities", "poi", "data"};

WorldFsError move_error(int err, std::string message) {
  return WorldFsError{std::error_code(err, std::generic_category()), std::move(message)};
}

// Takes the errno value as an argument, so callers must read it before any call that could
// overwrite it.
WorldFsError system_failure(std::string_view what, const stdfs::path& rel, int err) {
  return move_error(err, fmt::format("{} {}: {}", what, rel.native(), std::strerror(err)));
}

// A path led out of the root, or refused by a limit, reads as EPERM like one given outside it.
WorldFsError from_confine(const fs::ConfineError& e) {
  // The condition groups as (escapes or zero) ? EPERM : value, so an escape carrying ELOOP becomes
  // EPERM while a plain ENOENT stays ENOENT.
  return move_error(e.escapes || e.errno_value == 0 ? EPERM : e.errno_value, e.message);
}

// Compares text only and never looks at the disk; links along the path are left to the fs calls
// that later open the result.
std::expected<stdfs::path, WorldFsError> inside(const stdfs::path& root, const stdfs::path& path) {
  auto rel = relative_beneath(root, path);
  if (!rel) return std::unexpected(move_error(EPERM, fmt::format(kOutsideRoot, path.native())));
  return std::move(*rel);
}

// Both paths of a move relative to root, or the refusal of the first outside it.
std::expected<std::pair<stdfs::path, stdfs::path>, WorldFsError> both_inside(const stdfs::path& root,
                                                                            const stdfs::path& source,
                                                                            const stdfs::path& destination) {
  auto src = inside(root, source);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = inside(root, destination);
  if (!dst) return std::unexpected(std::move(dst.error()));
  return std::pair{std::move(*src), std::move(*dst)};
}

// A failed lstat also gives false, so a missing folder and an unreadable one are both treated as
// no folder.
bool is_folder_entry(const stdfs::path& root, const stdfs::path& rel) {
  const auto st = fs::lstat_beneath(root, rel);
  return st && S_ISDIR(st->st_mode);
}

// The entry `name` of `dir_fd` opened as a folder, never through a link.
fs::OwnedFd open_subfolder(int dir_fd, const std::string& name) {
  return fs::OwnedFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Holds references, so it must not outlive the root and options it was built from;
// move_dir_recursive uses it as a temporary within one call.
struct Mover {
  const stdfs::path& root;
  const WorldMoveOptions& options;

  std::expected<std::uint64_t, WorldFsError> tree(int src_fd, const stdfs::path& src_rel, const stdfs::path& dst_rel,
                                                  std::size_t depth) const;
  std::expected<void, WorldFsError> file(int src_fd, int dst_fd, const std::string& name, const stdfs::path& src_rel,
                                         const stdfs::path& dst_rel) const;
  std::expected<void, WorldFsError> copy_then_remove(int src_fd, const std::string& name, const stdfs::path& src_rel,
                                                     const stdfs::path& dst_rel) const;
};

// Reads the source through src_fd, which the caller keeps open, but opens the destination by path
// from the root. dst_rel must therefore exist already: move_dir_recursive creates the top one, and
// the loop creates each subfolder before descending.
std::expected<std::uint64_t, WorldFsError> Mover::tree(int src_fd, const stdfs::path& src_rel,
                                                       const stdfs::path& dst_rel, std::size_t depth) const {
  // The source itself is depth 0, so a folder 1024 levels below it still moves and one at 1025 is
  // refused. Every level keeps two descriptors open while its subfolders are walked.
  if (depth > kMaxWorldFolderDepth) {
    return std::unexpected(move_error(ELOOP, fmt::format(kTooDeepToMove, src_rel.native(), kMaxWorldFolderDepth)));
  }
  auto dst = fs::open_directory_beneath(root, dst_rel);
  if (!dst) return std::unexpected(from_confine(dst.error()));
  // The names are collected before anything moves, so the loop does not read a directory that its
  // own renames are changing.
  auto names = fs::entry_names(src_fd);
  if (!names) return std::unexpected(system_failure("Cannot read folder", src_rel, names.error()));

  std::uint64_t moved = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    // Classified as the entry itself: a link is never taken for what it points at.
    if (::fstatat(src_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Made before the subfolder is looked into, so an empty source folder also appears in the
      // destination.
      if (auto made = fs::create_directories_beneath(root, dst_rel / name); !made) {
        return std::unexpected(from_confine(made.error()));
      }
      fs::OwnedFd sub = open_subfolder(src_fd, name);
      if (!sub.valid()) return std::unexpected(system_failure("Cannot open folder", src_rel / name, errno));
      auto inner = tree(sub.get(), src_rel / name, dst_rel / name, depth + 1);
      if (!inner) return inner;
      moved += *inner;
      sub = fs::OwnedFd();
      // Only an empty folder goes: one still holding a link or the like stays.
      ::unlinkat(src_fd, name.c_str(), AT_REMOVEDIR);
    } else if (S_ISREG(st.st_mode)) {
      if (auto done = file(src_fd, dst->get(), name, src_rel / name, dst_rel / name); !done) {
        return std::unexpected(std::move(done.error()));
      }
      ++moved;
    }
  }
  return moved;
}

std::expected<void, WorldFsError> Mover::file(int src_fd, int dst_fd, const std::string& name,
                                              const stdfs::path& src_rel, const stdfs::path& dst_rel) const {
  if (options.rename(src_fd, name.c_str(), dst_fd, name.c_str()) == 0) return {};
  // Saved at once, since building the message could change errno. Only EXDEV leads to a copy;
  // EACCES, for instance, ends the move.
  const int err = errno;
  if (err != EXDEV) return std::unexpected(system_failure("Cannot move", src_rel, err));
  return copy_then_remove(src_fd, name, src_rel, dst_rel);
}

std::expected<void, WorldFsError> Mover::copy_then_remove(int src_fd, const std::string& name,
                                                          const stdfs::path& src_rel,
                                                          const stdfs::path& dst_rel) const {
  // O_NOFOLLOW: a link put in the file's place since it was listed is refused, not read.
  fs::OwnedFd in(::openat(src_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(system_failure("Cannot copy", src_rel, errno));
  // Checked on the open descriptor, so the file judged is the file read. O_NONBLOCK keeps the open
  // from waiting if a FIFO has taken the name.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(system_failure("Cannot copy", src_rel, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(move_error(EINVAL, fmt::format(kNotRegularCopy, src_rel.native())));

  // The mask keeps the permission bits and drops the file type, setuid, setgid and sticky bits:
  // 04755 becomes 0755.
  auto out = fs::open_beneath_for_writing(root, dst_rel, fs::WriteDisposition::Replace, st.st_mode & 0777);
  if (!out) return std::unexpected(from_confine(out.error()));
  std::vector<char> buffer(kCopyBufferBytes);
  int err = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) err = errno;
      break;
    }
    // A write may take only part of the buffer: with 262144 bytes read and 100000 written, the
    // next pass writes 162144 from offset 100000. EINTR leaves put unchanged and retries the same
    // bytes; a write of zero becomes EIO, or the loop would never end.
    for (ssize_t put = 0; put < got && err == 0;) {
      const ssize_t n = ::write(out->get(), buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno != EINTR) err = errno;
      if (n == 0) err = EIO;
      if (n > 0) put += n;
    }
    if (err != 0) break;
  }
  // Flushed before the source goes, so a crash never loses both copies.
  if (err == 0 && ::fsync(out->get()) != 0) err = errno;
  // Some file systems report a failed write only at close, so close must succeed too before the
  // source is removed.
  if (err == 0) {
    if (auto closed = out->close(); !closed) err = closed.error().value();
  }
  // The incomplete copy is removed and the source stays in place. err was saved earlier, so this
  // cleanup cannot alter the error reported.
  if (err != 0) {
    *out = fs::OwnedFd();
    (void)fs::remove_beneath(root, dst_rel);
    return std::unexpected(system_failure("Cannot copy", src_rel, err));
  }
  // The copy is whole: a source that cannot be removed only leaves a duplicate.
  ::unlinkat(src_fd, name.c_str(), 0);
  return {};
}

// Removes the folder `name` of `parent_fd` when only empty folders are in it;
// true when it is gone.
std::expected<bool, WorldFsError> prune(int parent_fd, const std::string& name, const stdfs::path& rel,
                                        std::size_t depth) {
  // Too deep counts as something left, not as an error, so the folders above it stay as well.
  if (depth > kMaxWorldFolderDepth) return false;
  fs::OwnedFd dir = open_subfolder(parent_fd, name);
  if (!dir.valid()) {
    // A folder that vanished since it was listed counts as removed.
    if (errno == ENOENT) return true;
    // Opening a link or a non-folder with these flags gives one of these errors; the entry is left
    // alone.
    if (errno == ENOTDIR || errno == ELOOP) return false;
    return std::unexpected(system_failure("Cannot open folder", rel, errno));
  }
  auto names = fs::entry_names(dir.get());
  if (!names) return std::unexpected(system_failure("Cannot read folder", rel, names.error()));
  bool left = false;
  for (const std::string& child : *names) {
    struct stat st {};
    // The loop goes on after finding something that stays, so empty siblings are still removed:
    // with a file and an empty folder b inside a, b goes, a stays and the answer is false.
    if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      left = true;
      continue;
    }
    auto gone = prune(dir.get(), child, rel / child, depth + 1);
    if (!gone) return gone;
    left = left || !*gone;
  }
  dir = fs::OwnedFd();
  if (left) return false;
  // rmdir removes only an empty folder, so nothing that arrived meanwhile is lost.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    // POSIX lets a system report a non-empty folder with either code.
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    if (errno == ENOENT) return true;
    return std::unexpected(system_failure("Cannot remove", rel, errno));
  }
  return true;
}

// Each path rebuilt from its ordinary components, so "a/./b/" compares equal to "a/b".
stdfs::path clean(const stdfs::path& path) {
  stdfs::path out;
  // A trailing slash yields an empty last component, and "." alone cleans to an empty path, which
  // relative_beneath refuses.
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") out /= part;
  }
  return out;
}

}  // namespace

std::optional<stdfs::path> relative_beneath(const stdfs::path& root, const stdfs::path& path) {
  const stdfs::path base = clean(root);
  const stdfs::path full = clean(path);
  if (base.empty() || full.empty() || base.is_absolute() != full.is_absolute()) return std::nullopt;
  auto b = base.begin();
  auto f = full.begin();
  // Whole components must match: beneath "/srv/data", "/srv/data/world" gives "world", while
  // "/srv/database" gives none although the text begins alike.
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *f != *b) return std::nullopt;
  }
  stdfs::path rel;
  for (; f != full.end(); ++f) {
    // Normalisation leaves ".." only at the front of a relative path, so this catches a root of
    // ".." with a path of "../..", which climbs above it.
    if (*f == "..") return std::nullopt;
    rel /= *f;
  }
  return rel;
}

std::expected<std::uint64_t, WorldFsError> move_dir_recursive(const stdfs::path& root, const stdfs::path& source,
                                                              const stdfs::path& destination,
                                                              const WorldMoveOptions& options) {
  auto rels = both_inside(root, source, destination);
  if (!rels) return std::unexpected(std::move(rels.error()));
  const auto& [src_rel, dst_rel] = *rels;
  const auto before = fs::lstat_beneath(root, src_rel);
  // A source that is a link or a file also ends here with 0, before the destination is created.
  if (!before || !S_ISDIR(before->st_mode)) return 0;

  // Moving a folder into itself would never end; links on the way are resolved first.
  auto real_src = fs::resolve_beneath(root, src_rel);
  if (!real_src) return std::unexpected(from_confine(real_src.error()));
  auto real_dst = fs::resolve_beneath(root, dst_rel);
  if (!real_dst) return std::unexpected(from_confine(real_dst.error()));
  // An equal path gives an empty but present result, so moving a folder onto itself is refused
  // too; "world" into "world/old" gives "old".
  if (relative_beneath(*real_src, *real_dst)) {
    return std::unexpected(move_error(EINVAL, fmt::format(kIntoItself, src_rel.native(), dst_rel.native())));
  }

  // Comes after the check above, so a refused move leaves no new folder inside the source.
  if (auto made = fs::create_directories_beneath(root, dst_rel); !made) {
    return std::unexpected(from_confine(made.error()));
  }
  auto src = fs::open_directory_beneath(root, src_rel);
  if (!src) return std::unexpected(from_confine(src.error()));
  struct stat opened {};
  if (::fstat(src->get(), &opened) != 0) return std::unexpected(system_failure("Cannot open folder", src_rel, errno));
  // Device and inode together identify a folder, so a different one now under the same name is
  // caught before any file moves.
  if (opened.st_dev != before->st_dev || opened.st_ino != before->st_ino) {
    return std::unexpected(move_error(ESTALE, fmt::format(kReplacedWhileMoved, src_rel.native())));
  }
  return Mover{root, options}.tree(src->get(), src_rel, dst_rel, 0);
}

std::expected<std::uint64_t, WorldFsError> move_dimension_folders(const stdfs::path& root, const stdfs::path& source,
                                                                  const stdfs::path& destination,
                                                                  const WorldMoveOptions& options) {
  auto rels = both_inside(root, source, destination);
  if (!rels) return std::unexpected(std::move(rels.error()));
  const auto& [src_rel, dst_rel] = *rels;
  std::uint64_t moved = 0;
  for (const std::string_view folder : kDimensionFolders) {
    if (!is_folder_entry(root, src_rel / folder)) continue;
    if (auto made = fs::create_directories_beneath(root, dst_rel / folder); !made) {
      return std::unexpected(from_confine(made.error()));
    }
    // Passes the paths as given, not the relative ones, because the callee checks them against
    // root itself.
    auto count = move_dir_recursive(root, source / folder, destination / folder, options);
    if (!count) return count;
    // Counted before the cleanup, whose result is ignored: a source folder that cannot be removed
    // does not undo a finished move.
    moved += *count;
    (void)remove_empty_tree(root, source / folder);
  }
  return moved;
}

std::expected<bool, WorldFsError> remove_empty_tree(const stdfs::path& root, const stdfs::path& folder) {
  auto rel = inside(root, folder);
  if (!rel) return std::unexpected(rel.error());
  // The root has no parent beneath itself to be removed from, so it is refused even when empty.
  if (rel->empty()) return std::unexpected(move_error(EPERM, "Cannot remove the data directory itself"));
  const auto st = fs::lstat_beneath(root, *rel);
  if (!st) {
    if (st.error().errno_value == ENOENT) return true;
    return std::unexpected(from_confine(st.error()));
  }
  if (!S_ISDIR(st->st_mode)) return false;
  // Removal works on a name within an open parent; for a folder directly in the root, parent_path
  // is empty and stands for the root.
  auto parent = fs::open_directory_beneath(root, rel->parent_path());
  if (!parent) return std::unexpected(from_confine(parent.error()));
  return prune(parent->get(), rel->filename().native(), *rel, 0);
}

}  // namespace dravik::core::world
