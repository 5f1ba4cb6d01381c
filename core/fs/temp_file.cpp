/*
 * Creates temporary files, fills them through their descriptor, then renames them into place,
 * hands them over or deletes them. There are two kinds in one class: with folder_ set, path_ is
 * relative to the root, and renames and removals go through the held folder; without it, path_ is
 * a plain path and removal goes by that path. The usual order is create, append, close, then
 * rename_into or release. A non-empty path_ is the claim on the file, and the destructor acts on
 * it. Closing records written_, the identity that later renames and removals are given.
 */
#include "core/fs/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/uuid.hpp"

namespace dravik::core::fs {
namespace {

constexpr std::string_view kReplacedBeforePlaced =
    "Cannot write {}: its temporary file was replaced before it was put in place";
constexpr std::string_view kOtherFolder = "Cannot move {} to {}: a temporary file is put in place in its own folder";

// A write failure's sentence reaches clients: it names neither the host's
// path of a request body nor the panel's temporary name of an upload.
constexpr std::string_view kWriteFailed = "Could not write a temporary file";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::expected<std::shared_ptr<const TempFolder>, ConfineError> TempFolder::open(const std::filesystem::path& root,
                                                                                const std::filesystem::path& folder,
                                                                                mode_t mode) {
  auto fd = open_directories_beneath(root, folder, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_shared<const TempFolder>(TempFolder{std::move(*fd), folder});
}

FolderEntry TempFolder::entry(const std::filesystem::path& name) const {
  return FolderEntry{fd.get(), name.string(), (rel / name).generic_string()};
}

TempFile::~TempFile() { remove(); }

// The path is exchanged for an empty one because a moved-from path has no promised content: a name
// left in `other` would make its destructor remove the file that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), folder_(std::move(other.folder_)), fd_(std::move(other.fd_)),
      written_(other.written_), size_(other.size_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The old file goes first, while path_, folder_ and written_ still describe it.
    remove();
    path_ = std::exchange(other.path_, {});
    folder_ = std::move(other.folder_);
    fd_ = std::move(other.fd_);
    written_ = other.written_;
    size_ = other.size_;
  }
  return *this;
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& folder, std::string_view prefix) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp overwrites the six X's in its argument, so it needs a writable, null-terminated
  // buffer; the real name is read back from there.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    // The folder is the panel's own, and the sentence may reach a client:
    // it names no host path.
    return std::unexpected(fmt::format("Could not create a temporary file: {}", system_text(errno)));
  }
  TempFile file;
  file.path_ = std::filesystem::path(name.data());
  file.fd_ = OwnedFd(fd);
  return file;
}

std::expected<TempFile, ConfineError> TempFile::create_in(std::shared_ptr<const TempFolder> folder,
                                                          std::string_view prefix, mode_t mode) {
  const std::string name = std::string(prefix) + util::uuid_v4();
  auto fd = create_file_in(folder->entry(name), WriteDisposition::CreateNew, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  TempFile file;
  // Built from folder->rel before the pointer is moved away on the next line.
  file.path_ = folder->rel / name;
  file.folder_ = std::move(folder);
  file.fd_ = std::move(*fd);
  return file;
}

std::expected<TempFile, ConfineError> TempFile::create_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder,
                                                               std::string_view prefix, mode_t mode) {
  auto opened = TempFolder::open(root, folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return create_in(std::move(*opened), prefix, mode);
}

std::expected<void, ConfineError> TempFile::rename_into(const std::filesystem::path& target,
                                                        WriteDisposition disposition) {
  // The folders are compared as text: a file at "mods/.tmp.1" may become "mods/a.jar" but not
  // "maps/a.jar". A file from `create` has no folder_ and is refused too.
  if (!folder_ || target.parent_path() != path_.parent_path()) {
    return std::unexpected(ConfineError{.message = fmt::format(kOtherFolder, path_.string(), target.string()),
                                        .errno_value = EXDEV,
                                        .refused = true});
  }
  // Closing comes before the rename for two reasons: a late write failure then stops the file from
  // replacing the target, and written_ is set for the call below.
  if (auto closed = close_descriptor(); !closed) {
    return std::unexpected(ConfineError{closed.error().message(), closed.error().value()});
  }
  auto moved = rename_entry(folder_->entry(path_.filename()), folder_->entry(target.filename()), disposition, written_);
  if (!moved) {
    if (moved.error().errno_value == ESTALE) {
      // The temporary name is the panel's own: the user knows the target.
      moved.error().message = fmt::format(kReplacedBeforePlaced, target.string());
    }
    // path_ and folder_ stay set, so the destructor still removes the file unless a later call
    // places it.
    return moved;
  }
  // Emptying the path ends the claim: a later remove() finds no name and deletes nothing.
  path_.clear();
  folder_.reset();
  return {};
}

FileIdentity TempFile::identity() const {
  struct stat now {};
  if (fd_.valid() && ::fstat(fd_.get(), &now) == 0) return identity_of(now);
  return written_;
}

std::expected<void, std::error_code> TempFile::close_descriptor() {
  // Has to precede the close, since the identity is read through the open descriptor. On a later
  // call the descriptor is no longer valid and the recorded identity is kept.
  if (fd_.valid()) written_ = identity();
  return fd_.close();
}

std::expected<void, TempFileWriteError> TempFile::close() {
  if (auto closed = close_descriptor(); !closed) {
    return std::unexpected(
        TempFileWriteError{fmt::format("{}: {}", kWriteFailed, closed.error().message())});
  }
  return {};
}

std::expected<void, TempFileWriteError> TempFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take fewer bytes than offered: if 4096 of 10000 are written, the next round
    // offers the remaining 5904.
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          TempFileWriteError{fmt::format("{}: {}", kWriteFailed, system_text(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    // Counted per write, so after a failure size_ still tells how many bytes were accepted.
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::filesystem::path TempFile::release() {
  // No closing error is returned from here; a caller who needs to hear of a late write failure
  // calls close() first.
  fd_ = OwnedFd();
  folder_.reset();
  return std::exchange(path_, {});
}

// Closing first fills written_, which the confined removal needs to recognise the file. Errors are
// dropped, as the destructor has nobody to report them to.
void TempFile::remove() {
  (void)close_descriptor();
  if (!path_.empty() && folder_) {
    (void)remove_entry_if(folder_->entry(path_.filename()), written_);
  } else if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  path_.clear();
  folder_.reset();
}

}  // namespace dravik::core::fs
