/*
 * Publishes a file in two stages: the content is written once to a temporary file, then that file
 * is offered one name after another until one is free. Mode, data and flush are done before the
 * first name is tried, so a name never shows up on partial content. A failure removes the
 * temporary file before the error is returned.
 */
#include "core/export/new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/temp_name.hpp"

namespace dravik::core::export_ {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // Interrupted before a byte was taken, so the same content is tried again.
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part: if 4 of 10 bytes go out, the next pass sends the remaining 6.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A flushed, closed temporary file holding `content`.
std::expected<std::string, std::error_code> write_temp(const std::filesystem::path& folder,
                                                       std::string_view content, mode_t mode) {
  auto created = core::fs::create_temporary(folder);
  if (!created) return std::unexpected(created.error());
  const std::string temp = created->path.string();
  // After the release this function owns the descriptor and has to close it on each path.
  const int fd = created->fd.release();
  std::error_code ec;
  // Unlike a mode given to open, fchmod is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, content);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // Closes even after a failure, but keeps the first error.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return temp;
}

// Moves `temp` to `target` unless `target` exists (EEXIST then).
std::error_code move_without_replacing(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These codes mean that the flag is not supported here; others, EEXIST among them, go to the
  // caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // A hard link also fails with EEXIST on a taken name. Once it succeeds, both names lead to the
  // same file and the temporary one can go.
  if (::link(temp.c_str(), target.c_str()) != 0) return last_error();
  ::unlink(temp.c_str());
  return {};
}

// Flushes the directory entry, which an fsync of the file alone does not promise. Failures are not
// reported, as the file already has its name.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::string, std::error_code> publish_under_free_name(
    const std::filesystem::path& folder, std::string_view content,
    const std::function<std::string(std::size_t attempt)>& name_for, std::size_t attempts, mode_t mode) {
  auto temp = write_temp(folder, content, mode);
  if (!temp) return std::unexpected(temp.error());
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    std::string name = name_for(attempt);
    // A taken name leaves the temporary file in place for the next attempt. The last `name_for`
    // call is thus the one whose name is returned, which callers may rely on.
    const std::error_code ec = move_without_replacing(*temp, (folder / name).string());
    if (!ec) {
      sync_folder(folder);
      return name;
    }
    if (ec != std::errc::file_exists) {
      ::unlink(temp->c_str());
      return std::unexpected(ec);
    }
  }
  ::unlink(temp->c_str());
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace dravik::core::export_
