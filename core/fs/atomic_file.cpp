#include "core/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode) {
  auto folder = parent_or_current(target);
  // Built by appending: g++ 12 misreports `"." + std::string&&` under -O2.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = (folder / name).string();
  Fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_error());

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
  Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (file.get() < 0) return std::unexpected(last_error());
  // The umask may have narrowed the mode; key files must have exactly this one.
  std::error_code ec;
  if (::fchmod(file.get(), mode) != 0) ec = last_error();
  if (!ec) ec = finish_file(file, content);
  if (ec) {
    ::unlink(target.c_str());
    return std::unexpected(ec);
  }
  if (auto sync_ec = sync_folder(parent_or_current(target))) return std::unexpected(sync_ec);
  return {};
}

}  // namespace dravik::core::fs
