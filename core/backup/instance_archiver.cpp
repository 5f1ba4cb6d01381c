#include "core/backup/instance_archiver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/archive/archive_path.hpp"
#include "core/backup/archive_notes.hpp"
#include "core/backup/tar_header.hpp"
#include "core/backup/tar_writer.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/listed_file.hpp"
#include "core/fs/mount_points.hpp"
#include "core/fs/temp_file.hpp"
#include "core/model/install_staging_name.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::backup {

namespace {

constexpr std::string_view kSummary = "Archived {} files ({} bytes) in {} ms. Compressed size: {:.2f} MB (ratio {:.2f}:1)";
constexpr std::string_view kCreateFailed = "Cannot create the backup archive {}: {}";
constexpr std::string_view kListFailed = "Cannot list folder {}: {}";
constexpr std::string_view kOpenFileFailed = "Cannot open {}: {}";
constexpr std::string_view kLinkReadFailed = "Cannot read the link {}: {}";
constexpr std::string_view kStatFailed = "Cannot read the metadata of {}: {}";
constexpr std::string_view kSizeFailed = "Cannot read the size of the backup archive {}: {}";
constexpr std::string_view kPlaceFailed = "Cannot put the backup archive {} in place: {}";
constexpr std::string_view kPastCeilings = "the instance holds {}; a restore accepts {}";
constexpr mode_t kArchiveMode = 0666;
constexpr double kBytesPerMb = 1048576.0;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Paths on disk may hold any bytes; the message goes into a JSON record.
IoError io_error(std::string_view form, const std::filesystem::path& path, int err) {
  return IoError{fmt::format(fmt::runtime(form), text::from_utf8_lossy(path.native()), std::strerror(err)),
                 std::error_code(err, std::generic_category())};
}

IoError confined_error(std::string_view form, const std::filesystem::path& path, const fs::ConfineError& error) {
  const int err = error.errno_value != 0 ? error.errno_value : EIO;
  return IoError{fmt::format(fmt::runtime(form), text::from_utf8_lossy(path.native()), error.message),
                 std::error_code(err, std::generic_category())};
}

// Whether a restore takes an entry of this name: no ".." component (which
// backslashes turned into "/" can make), and a path the system can name.
bool restorable(const std::string& entry_name) {
  return archive::is_safe_archive_path(entry_name) && entry_name.size() < PATH_MAX;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Walk {
  const std::filesystem::path& root_path;
  // The folder as links name it: absolute, and its real path where that differs.
  std::vector<std::filesystem::path> root_names;
  int root_fd;
  TarWriter& tar;
  // Read before the walk: a mount point is named, never asked anything.
  const fs::MountsBelow& mounts;
  std::vector<std::string> stack;  // folders still to list, relative to the root ("" is the root)
  // Once a file would take the archive past what a restore accepts, files
  // are only counted, so the sentence gives the totals.
  CeilingTally tally;
  std::uint64_t links = 0;  // entries of the tally that are links, not files
  ArchiveNotes notes;

  std::filesystem::path full(const std::string& rel) const { return rel.empty() ? root_path : root_path / rel; }

  // Opens a folder below the root one component at a time, following no
  // link; the error is the system's error number.
  std::expected<fs::OwnedFd, int> open_folder(const std::string& rel) const {
    fs::OwnedFd at(::openat(root_fd, ".", kFolderFlags));
    std::size_t start = 0;
    while (at.valid() && start < rel.size()) {
      const std::size_t slash = rel.find('/', start);
      const std::size_t end = slash == std::string::npos ? rel.size() : slash;
      const std::string part = rel.substr(start, end - start);
      fs::OwnedFd next(::openat(at.get(), part.c_str(), kFolderFlags));
      if (!next.valid()) return std::unexpected(errno);
      at = std::move(next);
      start = end + 1;
    }
    if (!at.valid()) return std::unexpected(errno);
    return at;
  }

  std::expected<void, IoError> add_file(int folder_fd, const char* name, const std::string& rel) {
    if (tally.passed) return count_file(folder_fd, name, rel);
    auto opened = fs::open_listed_regular_file(folder_fd, name);
    if (!opened) return std::unexpected(io_error(kOpenFileFailed, full(rel), opened.error()));
    if (!*opened) return {};
    const fs::OwnedFd& file = **opened;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error(kStatFailed, full(rel), errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string entry_name = tar_entry_name(rel);
    if (!restorable(entry_name)) {
      notes.name_refused(rel);
      return {};
    }
    if (!tally.admits(size)) {
      tally.passed = true;
      tally.count(size);
      return {};
    }
    auto added = tar.add_file(file.get(), entry_name, size, st.st_mtim.tv_sec, st.st_mode, full(rel).native());
    if (!added) return std::unexpected(added.error());
    if (*added == TarWriter::Added::Written) tally.count(size);
    return {};
  }

  // Past the ceilings: the file as the archive would have counted it, by its
  // listed entry alone (a sparse file at its full size).
  std::expected<void, IoError> count_file(int folder_fd, const char* name, const std::string& rel) {
    struct stat st {};
    if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(io_error(kStatFailed, full(rel), errno));
    }
    if (S_ISREG(st.st_mode) && restorable(tar_entry_name(rel))) {
      tally.count(static_cast<std::uint64_t>(st.st_size));
    }
    return {};
  }

  // A link goes in as a link, its text as it is; what it points to is in the
  // archive only where the walk meets it inside the folder anyway.
  std::expected<void, IoError> add_link(int folder_fd, const char* name, const std::string& rel) {
    std::array<char, PATH_MAX + 1> text{};
    const ssize_t length = ::readlinkat(folder_fd, name, text.data(), text.size());
    if (length < 0) {
      // Gone, or no longer a link: what stands there now is another walk's.
      if (errno == ENOENT || errno == EINVAL) return {};
      return std::unexpected(io_error(kLinkReadFailed, full(rel), errno));
    }
    const std::string_view target(text.data(), static_cast<std::size_t>(length));
    const std::string entry_name = tar_entry_name(rel);
    if (!restorable(entry_name)) {
      notes.name_refused(rel);
      return {};
    }
    if (!tally.passed && !tally.admits(0)) tally.passed = true;
    ++links;
    tally.count(0);
    if (tally.passed) return {};
    struct stat st {};
    const std::int64_t mtime = ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mtim.tv_sec : 0;
    auto added = tar.add_symlink(entry_name, target, mtime);
    if (!added) return std::unexpected(added.error());
    const bool inside = std::any_of(root_names.begin(), root_names.end(),
                                    [&](const auto& root) { return link_stays_inside(root, rel, target); });
    if (!inside) notes.link_outside(rel, target);
    return {};
  }

  std::expected<void, IoError> list(const std::string& rel) {
    auto folder = open_folder(rel);
    if (!folder) {
      const int err = folder.error();
      // Gone, or no longer a folder (a link put in its place): nothing to walk.
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
      return std::unexpected(io_error(kListFailed, full(rel), err));
    }
    DirHandle dir(::fdopendir(folder->get()));
    if (!dir) return std::unexpected(io_error(kListFailed, full(rel), errno));
    folder->release();
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return std::unexpected(io_error(kListFailed, full(rel), errno));
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (rel.empty() && model::is_instance_install_staging_name(name)) continue;
      const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (!mounts.empty() && mounts.is_mount_point(child)) {
        notes.mount_left_out(child);
        continue;
      }
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return std::unexpected(io_error(kStatFailed, full(child), errno));
        }
        type = IFTODT(st.st_mode);
      }
      std::expected<void, IoError> added;
      if (type == DT_DIR) {
        stack.push_back(child);
      } else if (type == DT_REG) {
        added = add_file(::dirfd(dir.get()), item->d_name, child);
      } else if (type == DT_LNK) {
        added = add_link(::dirfd(dir.get()), item->d_name, child);
      } else {
        notes.special_left_out(child, special_kind(type));
      }
      if (!added) return added;
    }
  }

  std::expected<void, IoError> run() {
    stack.push_back("");
    while (!stack.empty()) {
      const std::string rel = std::move(stack.back());
      stack.pop_back();
      auto listed = list(rel);
      if (!listed) return listed;
    }
    if (tally.passed) {
      return std::unexpected(
          IoError{tally.past_sentence(kPastCeilings), past_ceilings_code()});
    }
    return {};
  }
};

// The names links may give the folder: its absolute path, and its real path
// where that differs (a data folder reached through a link of its own).
std::vector<std::filesystem::path> names_of_root(const std::filesystem::path& instance_dir) {
  std::error_code error;
  std::vector<std::filesystem::path> names{std::filesystem::absolute(instance_dir, error).lexically_normal()};
  if (!names.front().has_filename()) names.front() = names.front().parent_path();
  auto real = std::filesystem::canonical(instance_dir, error);
  if (!error && real != names.front()) names.push_back(std::move(real));
  return names;
}

// What the walk found, for the summary and the log.
struct Walked {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> notes;
};

// The walk from a root that may be missing: then the archive is empty.
std::expected<Walked, IoError> walk_into(const std::filesystem::path& instance_dir, TarWriter& tar,
                                         const ArchiveCeilings& ceilings) {
  // Read before the folder is opened: nothing below is asked before its name
  // is looked up here.
  const auto mounts = fs::MountsBelow::of(instance_dir).value_or(fs::MountsBelow::none());
  fs::OwnedFd root(::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT) return Walked{};
    return std::unexpected(io_error(kListFailed, instance_dir, errno));
  }
  Walk walk{instance_dir, names_of_root(instance_dir), root.get(), tar, mounts, {}, CeilingTally{.ceilings = ceilings}, 0, {}};
  auto done = walk.run();
  if (!done) return std::unexpected(done.error());
  return Walked{walk.tally.files - walk.links, walk.tally.bytes, walk.notes.lines()};
}

std::string summary_line(std::uint64_t files, std::uint64_t bytes, std::int64_t ms, std::uint64_t archive_size) {
  const double ratio = bytes == 0 || archive_size == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(archive_size);
  return fmt::format(kSummary, files, bytes, ms, static_cast<double>(archive_size) / kBytesPerMb, ratio);
}

}  // namespace

std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log) {
  return archive_instance_dir(instance_dir, archive_path, log, Lz4WriterOptions{.workers = default_lz4_workers()});
}

std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log,
                                                  const Lz4WriterOptions& options) {
  std::lock_guard lock(log.mutex);
  const auto started = std::chrono::steady_clock::now();
  const ArchiveCeilings ceilings = ArchiveCeilings::of_restore();
  // Written under a temporary name and renamed into place once whole: a file
  // under the archive's own name is always a complete archive.
  const std::filesystem::path folder = archive_path.has_parent_path() ? archive_path.parent_path() : ".";
  auto out = fs::TempFile::create_beneath(folder, {}, fs::kTempPrefix, kArchiveMode);
  if (!out) return std::unexpected(confined_error(kCreateFailed, archive_path, out.error()));
  auto frame = Lz4FrameWriter::start(out->fd(), archive_path.native(), options);
  if (!frame) return std::unexpected(frame.error());
  TarWriter tar(**frame);
  auto counted = walk_into(instance_dir, tar, ceilings);
  if (!counted) return std::unexpected(counted.error());
  auto finished = tar.finish();
  if (!finished) return finished;
  frame->reset();
  struct stat st {};
  if (::fstat(out->fd(), &st) != 0) return std::unexpected(io_error(kSizeFailed, archive_path, errno));
  if (auto placed = out->rename_into(archive_path.filename()); !placed) {
    return std::unexpected(confined_error(kPlaceFailed, archive_path, placed.error()));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.lines.insert(log.lines.end(), counted->notes.begin(), counted->notes.end());
  log.lines.push_back(summary_line(counted->files, counted->bytes, ms.count(), static_cast<std::uint64_t>(st.st_size)));
  return {};
}

}  // namespace dravik::core::backup
