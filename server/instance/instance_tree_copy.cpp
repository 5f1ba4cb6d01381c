/*
 * Walks the source tree depth first and rebuilds it under the target, one folder descriptor pair
 * per level. folder() lists a directory, lets skipped_by_options drop entries by name, and sends
 * the rest by type to subfolder(), which recurses, or to file(), which copies. The whole walk
 * shares one tally. Once a file does not fit the ceilings, the tally's passed flag turns the
 * remaining walk into counting, and result() turns it into the refusal, so result() has to be
 * asked after the walk.
 */
#include "server/instance/instance_tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/fs/confined_path.hpp"
#include "core/fs/listed_file.hpp"
#include "core/fs/sparse_copy.hpp"
#include "core/log/logging.hpp"
#include "core/model/install_staging_name.hpp"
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
constexpr std::string_view kRootShown = "the instance folder";
constexpr std::string_view kCopyFailed = "Cannot copy {}: {}";
constexpr std::string_view kListFailed = "Cannot list {}: {}";
constexpr std::string_view kTooDeep = "Cannot copy {}: folders nested more than {} deep are not cloned";
constexpr std::string_view kPastCeilings = "Cannot clone: the instance holds {}; a clone, like a restore, accepts {}.";
constexpr std::string_view kSkippedLink = "Skipping symbolic link {:?} while copying an instance";
constexpr std::string_view kSkippedOther = "Skipping {:?} while copying an instance: it is neither a file nor a folder";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0777;
// A copy owned by the panel never takes set-user-ID, set-group-ID or sticky
// bits from a file the game server planted.
constexpr mode_t kPermissionBits = 0777;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The form is chosen at run time, so fmt checks it only when the error is built. It has to take
// two arguments in this order: the name shown, then the system's message.
InstanceError io_error(std::string_view form, std::string_view shown, std::error_code code) {
  return InstanceError{InstanceError::Kind::Io, fmt::format(fmt::runtime(form), shown, code.message()), code};
}

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

// Case is folded, so "World_Nether" matches through its prefix "world_", while "worldedit" matches
// none of the three names and is copied.
bool is_world_entry(std::string_view name) {
  const std::string lower = core::text::ascii_lower(name);
  return lower == kWorldName || lower == kSavesName || lower.starts_with(kWorldPrefix);
}

// The instance file, mods and staging names count only at the top level, so "config/instance.json"
// is copied. World names are tested at every depth. The first two are compared with exact case.
bool skipped_by_options(std::string_view name, const TreeCopyOptions& options, bool top_level) {
  if (top_level && (name == kInstanceFile || (name == kCopiedModsFolder && !options.copy_mods) ||
                    core::model::is_instance_install_staging_name(name))) {
    return true;
  }
  return !options.copy_world && is_world_entry(name);
}

// The entry's kind as the listing gives it, else from the entry itself
// (links not followed); DT_UNKNOWN when it is gone.
unsigned char entry_type(int folder_fd, const dirent& item) {
  // Some file systems do not fill in d_type and report DT_UNKNOWN, so only then is a stat call
  // spent on the entry.
  if (item.d_type != DT_UNKNOWN) return item.d_type;
  struct stat info {};
  if (::fstatat(folder_fd, item.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  if (S_ISREG(info.st_mode)) return DT_REG;
  if (S_ISLNK(info.st_mode)) return DT_LNK;
  return DT_FIFO;  // a pipe, socket or device: all skipped alike
}

// Gone since the listing, or swapped for a link or a file: not there to copy.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

class TreeCopy {
 public:
  explicit TreeCopy(const TreeCopyOptions& options) : options_(options), tally_{.ceilings = options.ceilings} {}

  // Copies (or, with no valid `to`, only counts) the folder `from` holds.
  std::expected<void, InstanceError> folder(core::fs::OwnedFd from, core::fs::OwnedFd to, const std::string& rel,
                                            int depth) {
    // On success the stream takes over the descriptor, so it is released from its owner only after
    // the check. Released earlier, it would leak on failure; not released at all, it would be
    // closed twice. The number in from_fd stays usable as long as dir lives.
    DirHandle dir(::fdopendir(from.get()));
    if (!dir) return std::unexpected(io_error(kListFailed, shown(rel), errno_code(errno)));
    const int from_fd = from.release();
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared before each call because the work on the previous entry may have left a value
      // in it.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return std::unexpected(io_error(kListFailed, shown(rel), errno_code(errno)));
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // The lossy text serves only the comparison. The entry is opened and created under its raw
      // d_name bytes, so a name that is not valid UTF-8 is copied unchanged.
      if (skipped_by_options(core::text::from_utf8_lossy(name), options_, depth == 0)) continue;
      const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      std::expected<void, InstanceError> done;
      switch (entry_type(from_fd, *item)) {
        // The entry could not be examined. The result still holds its default, success, so the
        // walk goes on to the next one.
        case DT_UNKNOWN:
          break;
        case DT_DIR:
          done = subfolder(from_fd, to.get(), item->d_name, child, depth + 1);
          break;
        case DT_REG:
          done = file(from_fd, to.get(), item->d_name, child);
          break;
        case DT_LNK:
          core::log::logger(kLogTarget)->warn(kSkippedLink, shown(child));
          break;
        default:
          core::log::logger(kLogTarget)->warn(kSkippedOther, shown(child));
          break;
      }
      if (!done) return done;
    }
  }

  // Going past the ceilings is not an error during the walk, so that the totals in the sentence
  // cover the whole tree.
  std::expected<void, InstanceError> result() const {
    if (!tally_.passed) return {};
    return std::unexpected(InstanceError::too_large(tally_.past_sentence(kPastCeilings)));
  }

 private:
  // Entries by their path in the instance folder, as the user knows them.
  static std::string shown(const std::string& rel) {
    return rel.empty() ? std::string(kRootShown) : core::text::from_utf8_lossy(rel);
  }

  // Once true it stays true: file() is the only place that sets the flag, and it returns before
  // doing so when the flag is already set.
  bool counting_only() const { return tally_.passed; }

  std::expected<void, InstanceError> subfolder(int from_dir, int to_dir, const char* name, const std::string& rel,
                                               int depth) {
    // A folder directly inside the instance folder has depth 1, so with a limit of 64 the 64th
    // level is copied and the 65th refused. This also holds while only counting, and ends the walk
    // before result() can report the size.
    if (depth > kMaxTreeCopyDepth) {
      // The source's shape, not a fault of the panel: a refusal the user can act on.
      return std::unexpected(InstanceError::conflict(fmt::format(kTooDeep, shown(rel), kMaxTreeCopyDepth)));
    }
    // The source is opened before the target folder is made, so one that vanished leaves no empty
    // folder in the copy.
    core::fs::OwnedFd from(::openat(from_dir, name, kFolderFlags));
    if (!from.valid()) {
      if (vanished(errno)) return {};
      return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    }
    // The empty target descriptor is never used, because below here both subfolder() and file()
    // see the flag before they touch the target.
    if (counting_only()) return folder(std::move(from), {}, rel, depth);
    // Fails if the name already exists in the target, so the copy does not merge into an older
    // folder. The mode comes from kFolderMode and the umask, not from the source folder.
    if (::mkdirat(to_dir, name, kFolderMode) != 0) {
      return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    }
    core::fs::OwnedFd to(::openat(to_dir, name, kFolderFlags));
    if (!to.valid()) return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    return folder(std::move(from), std::move(to), rel, depth);
  }

  std::expected<void, InstanceError> file(int from_dir, int to_dir, const char* name, const std::string& rel) {
    // Decided before opening, so files past the ceilings are only looked at with a stat.
    if (counting_only()) return count_only(from_dir, name);
    auto opened = core::fs::open_listed_regular_file(from_dir, name);
    if (!opened) {
      if (vanished(opened.error())) return {};
      return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(opened.error())));
    }
    // The open worked without an error but gave no descriptor: the entry is not a regular file,
    // whatever the listing said.
    if (!*opened) {
      core::log::logger(kLogTarget)->warn(kSkippedOther, shown(rel));
      return {};
    }
    const core::fs::OwnedFd& in = **opened;
    // Size and mode are read from the open descriptor, so they belong to the file being copied
    // even if its name now leads elsewhere.
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The file is judged before it is added to the totals. One that does not fit is still counted
    // but not created, and success is returned so that the walk carries on counting.
    tally_.passed = !tally_.admits(size);
    tally_.count(size);
    if (tally_.passed) return {};
    // For example, a source mode of 04755 gives 0755.
    const mode_t mode = info.st_mode & kPermissionBits;
    // O_EXCL makes an existing entry of this name an error, so nothing in the target is
    // overwritten.
    core::fs::OwnedFd out(::openat(to_dir, name, kNewFileFlags, mode));
    if (!out.valid()) return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    auto copied = core::fs::copy_keeping_holes(in.get(), out.get(), size);
    if (!copied) return std::unexpected(io_error(kCopyFailed, shown(rel), copied.error()));
    // The mode given at creation passed through the umask.
    if (::fchmod(out.get(), mode) != 0) return std::unexpected(io_error(kCopyFailed, shown(rel), errno_code(errno)));
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (auto closed = out.close(); !closed) return std::unexpected(io_error(kCopyFailed, shown(rel), closed.error()));
    return {};
  }

  // Past the ceilings: the file as the copy would have counted it.
  std::expected<void, InstanceError> count_only(int from_dir, const char* name) {
    struct stat info {};
    if (::fstatat(from_dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      tally_.count(static_cast<std::uint64_t>(info.st_size));
    }
    return {};
  }

  // Held by reference, so the options have to outlive this object.
  const TreeCopyOptions& options_;
  core::backup::CeilingTally tally_;
};

}  // namespace

std::expected<void, InstanceError> copy_instance_tree(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      const TreeCopyOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return std::unexpected(InstanceError::io(ec));
  // The instance folders themselves are the panel's own (their paths may
  // pass through links the administrator made); only what they hold is not.
  core::fs::OwnedFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) return std::unexpected(io_error(kListFailed, kRootShown, errno_code(errno)));
  core::fs::OwnedFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to.valid()) return std::unexpected(InstanceError::io(errno_code(errno)));
  TreeCopy copy(options);
  // The empty path and depth 0 mark the top level, on which the name rules and the shown root name
  // depend.
  auto copied = copy.folder(std::move(from), std::move(to), "", 0);
  // An error from the walk takes precedence over the refusal for size.
  if (!copied) return copied;
  return copy.result();
}

}  // namespace dravik::server::instance
