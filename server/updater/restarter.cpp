/*
 * Replaces the running process with the updated executable while keeping its arguments.
 * ExecRestarter holds the argument list, marks descriptors so that execv closes them, and builds
 * the argv array. Marking tries one system call for the whole range first and falls back to
 * walking the process's own descriptor folder.
 */
#include "server/updater/restarter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log/logging.hpp"

namespace dravik::server::updater {
namespace {

constexpr int kFirstInheritedDescriptor = 3;
constexpr std::string_view kOwnDescriptors = "/proc/self/fd";
constexpr std::string_view kOwnCommandLine = "/proc/self/cmdline";

std::string restart_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Where close_range cannot set the flag (kernels before 5.11), each open
// descriptor is marked on its own.
std::expected<void, std::string> mark_listed_descriptors() {
  DIR* listing = ::opendir(kOwnDescriptors.data());
  if (listing == nullptr) return std::unexpected(restart_error_text(errno));
  // The listing has a descriptor of its own, which shows up among the entries; it is skipped below
  // because closedir closes it.
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    // The entries "." and ".." do not start with a digit, so they fail to parse and are passed
    // over.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    if (fd < kFirstInheritedDescriptor || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // The flags are read first and OR-ed in, so other descriptor flags stay set. A negative result
    // means the descriptor could not be read, and it is skipped.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(listing);
  return {};
}

}  // namespace

std::expected<void, std::string> mark_descriptors_close_on_exec() {
  // The upper bound ~0U is the largest unsigned value, so the range has no practical end. Any
  // failure, not just an old kernel, leads to the fallback.
  if (::syscall(SYS_close_range, kFirstInheritedDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return {};
  return mark_listed_descriptors();
}

std::vector<std::string> own_arguments() {
  std::ifstream in(std::string(kOwnCommandLine), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    // Each argument ends with a NUL byte, and empty ones are kept: "srv\0\0-p\0" gives "srv", ""
    // and "-p", then start reaches the size 8 and the loop ends.
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

ExecRestarter::ExecRestarter(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

void ExecRestarter::mark_descriptors() {
  if (auto marked = mark_descriptors_close_on_exec(); !marked) {
    core::log::logger("dravik_server::updater")->warn("Could not mark descriptors close-on-exec: {}", marked.error());
  }
}

void ExecRestarter::replace_process(const std::filesystem::path& executable) {
  // Descriptors opened during the shutdown must not leak either.
  mark_descriptors();
  std::vector<char*> argv;
  // The new program sees the original name as argv[0], while execv gets the real path. argv holds
  // bare pointers, so this string and arguments_ must stay unchanged until the call.
  std::string program = arguments_.empty() ? executable.string() : arguments_.front();
  argv.push_back(program.data());
  for (std::size_t i = 1; i < arguments_.size(); ++i) argv.push_back(arguments_[i].data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());

  // Reached only when execv failed. errno is saved before the logging calls can change it.
  const int error = errno;
  auto log = core::log::logger("dravik_server::updater");
  log->error("Could not start the updated executable {}: {}", executable.string(), restart_error_text(error));
  // _Exit below flushes no buffers, so the message could be lost without this.
  log->flush();
  // The servers are already shut down; a plain exit would run destructors
  // under threads that are still alive.
  std::_Exit(kExecFailedStatus);
}

}  // namespace dravik::server::updater
