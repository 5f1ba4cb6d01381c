#include "server/process/child_spawn.hpp"

// Boost.Process 1.81 takes std::filesystem paths only with this switch, and
// then misses two declarations of its own; it is used header-only, here alone.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/optional.hpp>
#include <type_traits>
namespace boost::process::v2 {
using std::decay;
}

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
// The launcher's copy of its three standard descriptors is misread by g++ 12
// at -O2 as an out-of-bounds copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <boost/process/v2/posix/default_launcher.hpp>
#pragma GCC diagnostic pop
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "server/process/spawn_thread.hpp"

namespace dravik::server::process {
namespace {

namespace bp = boost::process::v2;

constexpr unsigned int kFirstInheritedDescriptor = 3;
constexpr int kFallbackDescriptorLimit = 65536;
constexpr int kOrphanedExit = 127;

// Runs in the child between fork and exec: only async-signal-safe calls.
struct ChildHygiene {
  pid_t panel = -1;

  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // SIGTERM, not SIGKILL: the game saves its world on the way out.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return bp::error_code(errno, boost::system::system_category());
    // The panel died before the signal was armed: nobody would ever stop this child.
    if (::getppid() != panel) ::_exit(kOrphanedExit);
    // Marked close-on-exec rather than closed, so the launcher's own
    // exec-error pipe keeps working until the exec.
    if (::syscall(SYS_close_range, kFirstInheritedDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      long limit = ::sysconf(_SC_OPEN_MAX);
      if (limit < 0 || limit > kFallbackDescriptorLimit) limit = kFallbackDescriptorLimit;
      for (int fd = static_cast<int>(kFirstInheritedDescriptor); fd < limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    return {};
  }
};

struct Pipe {
  core::fs::OwnedFd read_end;
  core::fs::OwnedFd write_end;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{core::fs::OwnedFd(fds[0]), core::fs::OwnedFd(fds[1])};
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<SpawnedChild, std::error_code> spawn_with_pipes(const SpawnRequest& request, pid_t panel);

std::expected<SpawnedChild, std::error_code> spawn_here(const SpawnRequest& request, pid_t panel) {
  // Errors are values here; the library reports some of its own by throwing.
  try {
    return spawn_with_pipes(request, panel);
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  } catch (const boost::system::system_error& error) {
    return std::unexpected(std::error_code(error.code().value(), std::system_category()));
  }
}

// The spawning thread's answer to one request.
struct Handover {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<SpawnedChild, std::error_code>> result;
  bool abandoned = false;  // the caller gave up waiting
};

void kill_unowned(const SpawnedChild& child) {
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
}

}  // namespace

std::filesystem::path resolve_program(const std::filesystem::path& program, std::string_view search_path) {
  if (program.empty() || program.has_parent_path()) return program;
  std::size_t begin = 0;
  while (begin <= search_path.size()) {
    std::size_t end = search_path.find(':', begin);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(begin, end - begin);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return program;
}

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  auto handover = std::make_shared<Handover>();
  const pid_t panel = ::getpid();
  const bool posted = post_to_spawn_thread([handover, request, panel] {
    auto result = spawn_here(request, panel);
    std::lock_guard lock(handover->mutex);
    if (handover->abandoned) {
      if (result) kill_unowned(*result);
      return;
    }
    handover->result = std::move(result);
    handover->done.notify_all();
  });
  if (!posted) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::unique_lock lock(handover->mutex);
  if (!handover->done.wait_for(lock, request.handover_limit, [&] { return handover->result.has_value(); })) {
    handover->abandoned = true;
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return std::move(*handover->result);
}

namespace {

std::expected<SpawnedChild, std::error_code> spawn_with_pipes(const SpawnRequest& request, pid_t panel) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  std::vector<std::string> entries;
  entries.reserve(request.environment.size());
  for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
  std::vector<const char*> environment;
  for (const auto& entry : entries) environment.push_back(entry.c_str());
  environment.push_back(nullptr);

  const char* path_variable = std::getenv("PATH");
  const std::filesystem::path program = resolve_program(request.program, path_variable ? path_variable : "");

  // A context of its own that no thread runs: the launcher's fork
  // notifications then never touch the panel's event loop.
  boost::asio::io_context spawn_context;
  bp::posix::default_launcher launcher;
  launcher.env = environment.data();
  bp::error_code ec;
  // The executor overload: 1.81's context overload drops `ec` and throws.
  bp::process child = launcher(spawn_context.get_executor(), ec, program, request.args,
                               bp::process_stdio{in->read_end.get(), out->write_end.get(), err->write_end.get()},
                               bp::process_start_dir{request.working_dir}, ChildHygiene{panel});
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));

  SpawnedChild spawned;
  spawned.pid = child.id();
  child.detach();
  spawned.pidfd = core::fs::OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
  std::error_code failure = spawned.pidfd.valid() ? std::error_code{} : last_error();
  if (!failure) {
    const int flags = ::fcntl(in->write_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in->write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) failure = last_error();
  }
  if (failure) {
    // A child that cannot be supervised, or written to with a deadline, is
    // not kept: killed and reaped (it is our own child) at once.
    ::kill(spawned.pid, SIGKILL);
    ::waitpid(spawned.pid, nullptr, 0);
    return std::unexpected(failure);
  }
  spawned.stdin_pipe = std::move(in->write_end);
  spawned.stdout_pipe = std::move(out->read_end);
  spawned.stderr_pipe = std::move(err->read_end);
  return spawned;
}

}  // namespace

}  // namespace dravik::server::process
