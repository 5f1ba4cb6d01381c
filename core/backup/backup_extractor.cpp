#include "core/backup/backup_extractor.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/archive/archive_budget.hpp"
#include "core/archive/archive_path.hpp"
#include "core/backup/lz4_frame_reader.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/sparse_copy.hpp"
#include "core/text/utf8.hpp"

namespace dravik::core::backup {

namespace {

constexpr std::size_t kDecodedChunk = 64 * 1024;
constexpr std::size_t kCopyPiece = 8192;
// A file is open to its owner alone while it is written; it gets its
// archived permission bits once whole, whatever the umask.
constexpr mode_t kFileBeingRestored = 0600;
constexpr mode_t kRestoredPermissionBits = 0777;
constexpr mode_t kRestoredFolder = 0777;
constexpr std::string_view kOpenFailed = "Cannot open the backup archive {}: {}";
constexpr std::string_view kWriteFailed = "Cannot write {}: {}";
constexpr std::string_view kUnknownTarError = "unknown error";
constexpr std::string_view kFolderFailed = "Cannot extract {}: cannot make or open the folder {}: {}";
constexpr std::string_view kLinkFailed = "Cannot make the link {}: {}";
constexpr std::string_view kPathTooLong = "Cannot extract {}: its path is longer than the system allows";
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError limit_error(std::string_view form, std::uint64_t limit) {
  return IoError{fmt::format(fmt::runtime(form), limit), std::make_error_code(std::errc::file_too_large)};
}

// Decoded frame bytes handed to libarchive; the decoder's own error is kept
// so the user sees it rather than libarchive's paraphrase.
struct FrameSource {
  Lz4FrameReader reader;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kDecodedChunk);
  std::optional<IoError> error;

  explicit FrameSource(int fd) : reader(fd) {}

  static la_ssize_t read(struct archive* tar, void* self, const void** out) {
    auto* source = static_cast<FrameSource*>(self);
    auto got = source->reader.read(source->buffer);
    if (!got) {
      archive_set_error(tar, EIO, "%s", got.error().message.c_str());
      source->error = got.error();
      return -1;
    }
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(*got);
  }
};

struct TarFree {
  void operator()(struct archive* tar) const { archive_read_free(tar); }
};
using TarHandle = std::unique_ptr<struct archive, TarFree>;

struct Extraction {
  struct archive* tar;
  FrameSource& source;
  fs::OwnedFd root;  // the destination, opened once
  archive::ArchiveBudget budget = archive::ArchiveBudget::for_backup_restore();

  IoError tar_error() const {
    if (source.error) return *source.error;
    const char* text = archive_error_string(tar);
    return IoError{fmt::format(kNotTar, text ? text : kUnknownTarError),
                   std::make_error_code(std::errc::illegal_byte_sequence)};
  }

  static IoError from_confine(const fs::ConfineError& error) {
    return IoError{error.message, std::error_code(error.errno_value, std::generic_category())};
  }

  static IoError system_error(std::string_view form, std::string_view stored, std::string_view place, int err) {
    return IoError{fmt::format(fmt::runtime(form), stored, place, std::strerror(err)),
                   std::error_code(err, std::generic_category())};
  }

  // The folder `parts[0, count)` below the root, each missing one made on the
  // way. Never through a link: an entry whose path passes through one (a
  // link the archive made earlier, say) is refused, so nothing is written
  // anywhere a link leads.
  std::expected<fs::OwnedFd, IoError> folder(const std::vector<std::string>& parts, std::size_t count,
                                             std::string_view stored) const {
    fs::OwnedFd at(::openat(root.get(), ".", kFolderFlags));
    if (!at.valid()) return std::unexpected(system_error(kFolderFailed, stored, ".", errno));
    std::string place;
    for (std::size_t i = 0; i < count; ++i) {
      place += (i == 0 ? "" : "/") + text::from_utf8_lossy(parts[i]);
      fs::OwnedFd next(::openat(at.get(), parts[i].c_str(), kFolderFlags));
      if (!next.valid() && errno == ENOENT) {
        if (::mkdirat(at.get(), parts[i].c_str(), kRestoredFolder) != 0 && errno != EEXIST) {
          return std::unexpected(system_error(kFolderFailed, stored, place, errno));
        }
        next = fs::OwnedFd(::openat(at.get(), parts[i].c_str(), kFolderFlags));
      }
      if (!next.valid()) {
        const int err = errno;
        struct stat info {};
        if (::fstatat(at.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
          return std::unexpected(IoError{fmt::format(kThroughLinkRefused, stored, place),
                                         std::make_error_code(std::errc::too_many_symbolic_link_levels)});
        }
        return std::unexpected(system_error(kFolderFailed, stored, place, err));
      }
      at = std::move(next);
    }
    return at;
  }

  static std::vector<std::string> parts_of(const std::filesystem::path& rel) {
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.native());
    return parts;
  }

  static IoError write_error(std::string_view stored, std::error_code error) {
    return IoError{fmt::format(kWriteFailed, stored, error.message()), error};
  }

  // Blocks of zeros stay holes: an entry of a sparse file (or any run of
  // zeros) takes no more disk restored than it took before the backup.
  std::expected<void, IoError> copy_data(int fd, std::string_view stored) {
    std::array<std::uint8_t, kCopyPiece> piece;
    fs::SparseWriter out(fd);
    for (;;) {
      const la_ssize_t got = archive_read_data(tar, piece.data(), piece.size());
      if (got == ARCHIVE_RETRY) continue;
      if (got < 0) return std::unexpected(tar_error());
      if (got == 0) break;
      auto written = out.write(std::span(piece).first(static_cast<std::size_t>(got)));
      if (!written) return std::unexpected(write_error(stored, written.error()));
      auto within = archive::check_archive_totals(*budget.counters, budget.max_uncompressed_bytes,
                                                  static_cast<std::uint64_t>(got), 0, budget.max_compression_ratio);
      if (!within) return std::unexpected(limit_error(kExtractedCeiling, budget.max_uncompressed_bytes));
    }
    auto finished = out.finish();
    if (!finished) return std::unexpected(write_error(stored, finished.error()));
    return {};
  }

  std::expected<void, IoError> write_file(struct archive_entry* entry, const std::vector<std::string>& parts,
                                          std::string_view stored) {
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    auto declared = archive::check_archive_entry(budget, stored, size > 0 ? static_cast<std::uint64_t>(size) : 0, 0);
    if (!declared) return std::unexpected(limit_error(kPayloadCeiling, budget.max_uncompressed_bytes));
    auto parent = folder(parts, parts.size() - 1, stored);
    if (!parent) return std::unexpected(parent.error());
    // A later entry of the same path replaces the file, or a link, never
    // writing through it.
    auto file = fs::create_file_in(fs::FolderEntry{parent->get(), parts.back(), std::string(stored)},
                                   fs::WriteDisposition::Replace, kFileBeingRestored);
    if (!file) return std::unexpected(from_confine(file.error()));
    auto copied = copy_data(file->get(), stored);
    if (!copied) return copied;
    const mode_t archived = archive_entry_perm(entry) & kRestoredPermissionBits;
    if (::fchmod(file->get(), archived) != 0) {
      return std::unexpected(write_error(stored, std::error_code(errno, std::generic_category())));
    }
    auto closed = file->close();
    if (!closed) return std::unexpected(write_error(stored, closed.error()));
    return {};
  }

  // A link comes back as the link it was, its text as archived; what it
  // points to is never looked at.
  std::expected<void, IoError> make_link(const char* target, const std::vector<std::string>& parts,
                                         std::string_view stored) {
    auto parent = folder(parts, parts.size() - 1, stored);
    if (!parent) return std::unexpected(parent.error());
    const char* name = parts.back().c_str();
    if (::symlinkat(target, parent->get(), name) == 0) return {};
    int err = errno;
    // A later entry of the same path wins, as with files; a folder stays.
    if (err == EEXIST) {
      if (::unlinkat(parent->get(), name, 0) == 0 && ::symlinkat(target, parent->get(), name) == 0) return {};
      err = errno;
    }
    return std::unexpected(
        IoError{fmt::format(kLinkFailed, stored, std::strerror(err)), std::error_code(err, std::generic_category())});
  }

  std::expected<void, IoError> entry(int header_status, struct archive_entry* entry) {
    auto counted = archive::count_archive_entry(*budget.counters, budget.max_file_entries);
    if (!counted) return std::unexpected(limit_error(kEntryCeiling, budget.max_file_entries));
    if (header_status < ARCHIVE_WARN) return std::unexpected(tar_error());
    // Messages go to the user as JSON: the stored name in valid UTF-8.
    const std::string stored = text::from_utf8_lossy(entry_path(entry));
    // A hard link would join a restored file to another; a backup never holds one.
    if (archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(IoError{fmt::format(kLinkRefused, stored), std::make_error_code(std::errc::operation_not_permitted)});
    auto rel = archive::normalize_archive_path(entry_path(entry));
    if (!rel) return std::unexpected(archive::zip_slip_error(stored));
    // Nothing the system could name by its path (folders nested thousands
    // deep, say) is made: no tool could reach or remove it by path after.
    if (rel->native().size() >= PATH_MAX) {
      return std::unexpected(
          IoError{fmt::format(kPathTooLong, stored), std::make_error_code(std::errc::filename_too_long)});
    }
    const auto parts = parts_of(*rel);
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      auto made = folder(parts, parts.size(), stored);
      if (!made) return std::unexpected(made.error());
      return {};
    }
    if (archive_entry_filetype(entry) == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
      const char* target = archive_entry_symlink(entry);
      return make_link(target != nullptr ? target : "", parts, stored);
    }
    return write_file(entry, parts, stored);
  }

  // The entry's full name: UTF-8 where the archive says so (pax), else its raw bytes.
  static std::string entry_path(struct archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    if (const char* raw = archive_entry_pathname(entry)) return raw;
    return {};
  }
};

}  // namespace

std::expected<void, IoError> extract_backup_archive(const std::filesystem::path& archive_path,
                                                    const std::filesystem::path& destination) {
  fs::OwnedFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(IoError{fmt::format(kOpenFailed, archive_path.native(), std::strerror(errno)),
                                   std::error_code(errno, std::generic_category())});
  return extract_backup_archive(fd.get(), destination);
}

std::expected<void, IoError> extract_backup_archive(int archive_fd, const std::filesystem::path& destination) {
  auto root = archive::canonicalize_or_create_dir(destination);
  if (!root) return std::unexpected(root.error());
  fs::OwnedFd root_fd(::open(root->c_str(), kFolderFlags));
  if (!root_fd.valid()) {
    const int err = errno;
    return std::unexpected(IoError{fmt::format("Cannot open {}: {}", root->native(), std::strerror(err)),
                                   std::error_code(err, std::generic_category())});
  }

  FrameSource source(archive_fd);
  TarHandle tar(archive_read_new());
  if (!tar) return std::unexpected(IoError{fmt::format(kNotTar, "out of memory"), std::make_error_code(std::errc::not_enough_memory)});
  // Tar only, with no filter: anything else inside the frame is refused.
  archive_read_support_format_tar(tar.get());
  Extraction run{tar.get(), source, std::move(root_fd)};
  if (archive_read_open(tar.get(), &source, nullptr, &FrameSource::read, nullptr) != ARCHIVE_OK)
    return std::unexpected(run.tar_error());
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(tar.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    auto done = run.entry(status, entry);
    if (!done) return done;
  }
}

}  // namespace dravik::core::backup
