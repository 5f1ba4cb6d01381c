#include "core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs/temp_name.hpp"

namespace dravik::core::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on every way out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::filesystem::path parent_or_current(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  if (::fsync(dir.get()) != 0) return last_error();
  return dir.close();
}

// Writes, flushes and closes an open descriptor; the first failure wins.
std::error_code finish_file(Fd& file, std::string_view content) {
  if (auto ec = write_all(file.get(), content)) return ec;
  if (::fsync(file.get()) != 0) return last_error();
  return file.close();
}

// A file for writing in `folder`: unnamed (O_TMPFILE) where the file system
// allows it, else a temporary (create_temporary) whose name the caller removes.
struct UnnamedFile {
  int fd;
  std::string name;  // empty for an unnamed file
};

std::expected<UnnamedFile, std::error_code> open_unnamed(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return UnnamedFile{fd, {}};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(last_error());
  auto named = create_temporary(folder);
  if (!named) return std::unexpected(named.error());
  return UnnamedFile{named->fd.release(), named->path.string()};
}

std::error_code link_into_place(int fd, const std::string& temp_name, const std::filesystem::path& target) {
  if (!temp_name.empty()) {
    if (::linkat(AT_FDCWD, temp_name.c_str(), AT_FDCWD, target.c_str(), 0) != 0) return last_error();
    return {};
  }
  // Linking a descriptor by AT_EMPTY_PATH needs a capability; its /proc name does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return last_error();
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode) {
  auto folder = parent_or_current(target);
  auto created = create_temporary(folder);
  if (!created) return std::unexpected(created.error());
  const std::string temp = created->path.string();
  Fd file(created->fd.release());

  std::error_code ec;
  if (::fchmod(file.get(), mode) != 0) ec = last_error();
  if (!ec) ec = finish_file(file, content);
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  if (auto sync_ec = sync_folder(folder)) return std::unexpected(sync_ec);
  return {};
}

std::expected<void, std::error_code> write_file_exclusive(const std::filesystem::path& target,
                                                          std::string_view content, mode_t mode) {
  auto folder = parent_or_current(target);
  // The key is written and flushed under no name at all, then linked into
  // place: a kill at any moment leaves either the whole key or no file.
  auto temp = open_unnamed(folder);
  if (!temp) return std::unexpected(temp.error());
  Fd file(temp->fd);
  std::error_code ec;
  if (::fchmod(file.get(), mode) != 0) ec = last_error();
  if (!ec) ec = write_all(file.get(), content);
  if (!ec && ::fsync(file.get()) != 0) ec = last_error();
  // linkat never replaces an existing name and does not follow a link there.
  if (!ec) ec = link_into_place(file.get(), temp->name, target);
  if (!temp->name.empty()) ::unlink(temp->name.c_str());
  if (!ec) ec = file.close();
  if (ec) return std::unexpected(ec);
  if (auto sync_ec = sync_folder(folder)) return std::unexpected(sync_ec);
  return {};
}

}  // namespace dravik::core::fs
