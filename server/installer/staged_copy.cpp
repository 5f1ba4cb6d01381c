/*
 * Copies one file between two open folders in steps: open and check the source, fill a temporary
 * file, close it, then rename it to its final name. Errors travel as errno values, and once the
 * temporary file exists a failed step leads to the unlink at the end.
 */
#include "server/installer/staged_copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/confined_path.hpp"
#include "core/fs/sparse_copy.hpp"
#include "core/fs/temp_file.hpp"
#include "core/util/uuid.hpp"

namespace dravik::server::installer {
namespace {

constexpr mode_t kPermissionBits = 07777;

// The copy of an open file into the fresh file `out`, with the source's bits.
std::expected<void, int> fill(int in, int out, const struct stat& info) {
  auto copied = core::fs::copy_keeping_holes(in, out, static_cast<std::uint64_t>(info.st_size));
  if (!copied) return std::unexpected(copied.error().value());
  // The umask applied at creation: the copy takes the source's bits exactly (run.sh stays executable).
  if (::fchmod(out, info.st_mode & kPermissionBits) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<void, int> copy_staged_file(int from_fd, int to_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the type is then read from the
  // open descriptor, so it belongs to the very file that gets copied.
  const core::fs::OwnedFd in(::openat(from_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  const std::string temp = std::string(core::fs::kTempPrefix) + core::util::uuid_v4();
  // The mode lets only the owner open the copy until fill sets the final bits.
  core::fs::OwnedFd out(
      ::openat(to_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!out.valid()) return std::unexpected(errno);
  auto filled = fill(in.get(), out.get(), info);
  if (filled) {
    // Closed before the rename because a write error may surface only at close, and the file must
    // not have its final name by then.
    if (auto closed = out.close(); !closed) filled = std::unexpected(closed.error().value());
  }
  if (filled && ::renameat2(to_fd, temp.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    filled = std::unexpected(errno);
  }
  if (!filled) (void)::unlinkat(to_fd, temp.c_str(), 0);
  return filled;
}

}  // namespace dravik::server::installer
