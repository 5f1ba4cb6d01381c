#include "core/backup/instance_archiver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/backup/tar_header.hpp"
#include "core/backup/tar_writer.hpp"
#include "core/fs/confined_path.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::backup {

namespace {

constexpr std::string_view kSummary = "Archived {} files ({} bytes) in {} ms. Compressed size: {:.2f} MB (ratio {:.2f}:1)";
constexpr std::string_view kCreateFailed = "Cannot create the backup archive {}: {}";
constexpr std::string_view kListFailed = "Cannot list folder {}: {}";
constexpr std::string_view kOpenFileFailed = "Cannot open {}: {}";
constexpr std::string_view kStatFailed = "Cannot read the metadata of {}: {}";
constexpr std::string_view kSizeFailed = "Cannot read the size of the backup archive {}: {}";
constexpr double kBytesPerMb = 1048576.0;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Paths on disk may hold any bytes; the message goes into a JSON record.
IoError io_error(std::string_view form, const std::filesystem::path& path, int err) {
  return IoError{fmt::format(fmt::runtime(form), text::from_utf8_lossy(path.native()), std::strerror(err)),
                 std::error_code(err, std::generic_category())};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Walk {
  const std::filesystem::path& root_path;
  int root_fd;
  TarWriter& tar;
  std::vector<std::string> stack;  // folders still to list, relative to the root ("" is the root)
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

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
    auto opened = open_listed_file(folder_fd, name);
    if (!opened) return std::unexpected(io_error(kOpenFileFailed, full(rel), opened.error()));
    if (!*opened) return {};
    const fs::OwnedFd& file = **opened;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error(kStatFailed, full(rel), errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto added = tar.add_file(file.get(), tar_entry_name(rel), size, st.st_mtim.tv_sec, full(rel).native());
    if (!added) return std::unexpected(added.error());
    if (*added == TarWriter::Added::Written) {
      ++files;
      bytes += size;
    }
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
      const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return std::unexpected(io_error(kStatFailed, full(child), errno));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        stack.push_back(child);
      } else if (type == DT_REG) {
        auto added = add_file(::dirfd(dir.get()), item->d_name, child);
        if (!added) return added;
      }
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
    return {};
  }
};

// The walk from a root that may be missing: then the archive is empty.
std::expected<std::pair<std::uint64_t, std::uint64_t>, IoError> walk_into(const std::filesystem::path& instance_dir,
                                                                          TarWriter& tar) {
  fs::OwnedFd root(::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::unexpected(io_error(kListFailed, instance_dir, errno));
  }
  Walk walk{instance_dir, root.get(), tar, {}};
  auto done = walk.run();
  if (!done) return std::unexpected(done.error());
  return std::pair{walk.files, walk.bytes};
}

std::string summary_line(std::uint64_t files, std::uint64_t bytes, std::int64_t ms, std::uint64_t archive_size) {
  const double ratio = bytes == 0 || archive_size == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(archive_size);
  return fmt::format(kSummary, files, bytes, ms, static_cast<double>(archive_size) / kBytesPerMb, ratio);
}

}  // namespace

std::expected<std::optional<fs::OwnedFd>, int> open_listed_file(int folder_fd, const char* name) {
  fs::OwnedFd file(::openat(folder_fd, name, kFileFlags));
  if (!file.valid()) {
    // A link or socket put in place since the listing is skipped like one listed.
    if (errno == ELOOP || errno == ENXIO) return std::nullopt;
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return std::optional<fs::OwnedFd>(std::move(file));
}

std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log) {
  return archive_instance_dir(instance_dir, archive_path, log, Lz4WriterOptions{.workers = default_lz4_workers()});
}

std::expected<void, IoError> archive_instance_dir(const std::filesystem::path& instance_dir,
                                                  const std::filesystem::path& archive_path, ProgressLog& log,
                                                  const Lz4WriterOptions& options) {
  std::lock_guard lock(log.mutex);
  const auto started = std::chrono::steady_clock::now();
  fs::OwnedFd out(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(io_error(kCreateFailed, archive_path, errno));
  auto frame = Lz4FrameWriter::start(out.get(), archive_path.native(), options);
  if (!frame) return std::unexpected(frame.error());
  TarWriter tar(**frame);
  auto counted = walk_into(instance_dir, tar);
  if (!counted) return std::unexpected(counted.error());
  auto finished = tar.finish();
  if (!finished) return finished;
  frame->reset();
  auto closed = out.close();
  if (!closed)
    return std::unexpected(IoError{fmt::format(kCreateFailed, archive_path.native(), closed.error().message()), closed.error()});
  struct stat st {};
  if (::stat(archive_path.c_str(), &st) != 0) return std::unexpected(io_error(kSizeFailed, archive_path, errno));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log.lines.push_back(summary_line(counted->first, counted->second, ms.count(), static_cast<std::uint64_t>(st.st_size)));
  return {};
}

}  // namespace dravik::core::backup
