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

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), root_(std::exchange(other.root_, {})), fd_(std::move(other.fd_)),
      written_(other.written_), size_(other.size_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    root_ = std::exchange(other.root_, {});
    fd_ = std::move(other.fd_);
    written_ = other.written_;
    size_ = other.size_;
  }
  return *this;
}

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& folder, std::string_view prefix) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("Could not create a temporary file in {}: {}", folder.string(),
                                       system_text(errno)));
  }
  TempFile file;
  file.path_ = std::filesystem::path(name.data());
  file.fd_ = OwnedFd(fd);
  return file;
}

std::expected<TempFile, ConfineError> TempFile::create_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder,
                                                               std::string_view prefix, mode_t mode) {
  const std::filesystem::path rel = folder / (std::string(prefix) + util::uuid_v4());
  auto fd = open_beneath_for_writing(root, rel, WriteDisposition::CreateNew, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  TempFile file;
  file.path_ = rel;
  file.root_ = root;
  file.fd_ = std::move(*fd);
  return file;
}

std::expected<void, ConfineError> TempFile::rename_into(const std::filesystem::path& target,
                                                        WriteDisposition disposition) {
  if (auto closed = close_descriptor(); !closed) {
    return std::unexpected(ConfineError{closed.error().message(), closed.error().value()});
  }
  auto moved = rename_beneath(root_, path_, target, disposition, written_);
  if (!moved) {
    if (moved.error().errno_value == ESTALE) {
      // The temporary name is the panel's own: the user knows the target.
      moved.error().message = fmt::format(kReplacedBeforePlaced, target.string());
    }
    return moved;
  }
  path_.clear();
  root_.clear();
  return {};
}

FileIdentity TempFile::identity() const {
  struct stat now {};
  if (fd_.valid() && ::fstat(fd_.get(), &now) == 0) return identity_of(now);
  return written_;
}

std::expected<void, std::error_code> TempFile::close_descriptor() {
  if (fd_.valid()) written_ = identity();
  return fd_.close();
}

std::expected<void, TempFileWriteError> TempFile::close() {
  if (auto closed = close_descriptor(); !closed) {
    return std::unexpected(
        TempFileWriteError{fmt::format("Could not write {}: {}", path_.string(), closed.error().message())});
  }
  return {};
}

std::expected<void, TempFileWriteError> TempFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          TempFileWriteError{fmt::format("Could not write {}: {}", path_.string(), system_text(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::filesystem::path TempFile::release() {
  fd_ = OwnedFd();
  root_.clear();
  return std::exchange(path_, {});
}

void TempFile::remove() {
  (void)close_descriptor();
  if (!path_.empty() && !root_.empty()) {
    (void)remove_file_beneath_if(root_, path_, written_);
  } else if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  path_.clear();
  root_.clear();
}

}  // namespace dravik::core::fs
