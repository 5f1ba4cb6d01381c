#include "server/process/child_spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "server/process/spawn_thread.hpp"

namespace dravik::server::process {
namespace {

constexpr unsigned int kFirstInheritedDescriptor = 3;
constexpr int kFallbackDescriptorLimit = 65536;
// How a child that never reached its exec ends (the parent reaps it anyway).
constexpr int kNotExecutedExit = 127;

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
  // Errors are values here; building the child's tables can only throw for memory.
  try {
    return spawn_with_pipes(request, panel);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

// The spawning thread's answer to one request.
struct Handover {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<SpawnedChild, std::error_code>> result;
  bool abandoned = false;  // the caller gave up waiting
};

// Our own child that nobody will keep: killed and reaped at once.
void kill_unowned(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> resolve_program(const std::filesystem::path& program,
                                                                     std::string_view search_path) {
  if (program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code error;
  if (program.has_parent_path()) {
    auto absolute = std::filesystem::absolute(program, error);
    if (error) return std::unexpected(error);
    return absolute;
  }
  std::size_t begin = 0;
  while (begin <= search_path.size()) {
    std::size_t end = search_path.find(':', begin);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(begin, end - begin);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        auto absolute = std::filesystem::absolute(candidate, error);
        if (error) return std::unexpected(error);
        return absolute;
      }
    }
    begin = end + 1;
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  auto handover = std::make_shared<Handover>();
  const pid_t panel = ::getpid();
  const bool posted = post_to_spawn_thread([handover, request, panel] {
    auto result = spawn_here(request, panel);
    std::lock_guard lock(handover->mutex);
    if (handover->abandoned) {
      if (result) kill_unowned(result->pid);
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

// Everything the child needs, built before the fork. Between fork and exec
// only async-signal-safe calls run: another thread of the panel may have held
// a lock at the moment of the fork (the allocator's among them), and the child
// would wait for it forever.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int stdio[3] = {-1, -1, -1};
  int report = -1;  // write end of the exec-error pipe, close-on-exec
  pid_t panel = -1;
};

[[noreturn]] void report_and_exit(int report) {
  const int code = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &code, sizeof code);
  ::_exit(kNotExecutedExit);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Lifted above the standard numbers first, so placing one stream never
  // overwrites another still to be placed.
  int lifted[3];
  for (int stream = 0; stream < 3; ++stream) {
    lifted[stream] = ::fcntl(plan.stdio[stream], F_DUPFD_CLOEXEC, static_cast<int>(kFirstInheritedDescriptor));
    if (lifted[stream] < 0) report_and_exit(plan.report);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(lifted[stream], stream) < 0) report_and_exit(plan.report);
  }
  if (::chdir(plan.working_dir) != 0) report_and_exit(plan.report);

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // SIGTERM, not SIGKILL: the game saves its world on the way out.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_and_exit(plan.report);
  // The panel died before the signal was armed: nobody would ever stop this child.
  if (::getppid() != plan.panel) ::_exit(kNotExecutedExit);
  // Marked close-on-exec rather than closed, so the exec-error pipe keeps
  // working until the exec.
  if (::syscall(SYS_close_range, kFirstInheritedDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > kFallbackDescriptorLimit) limit = kFallbackDescriptorLimit;
    for (int fd = static_cast<int>(kFirstInheritedDescriptor); fd < limit; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.report);
}

// Forks and execs; the child's errno before a failed exec comes back through
// a close-on-exec pipe, which closes without a word when the exec succeeds.
std::expected<pid_t, std::error_code> fork_exec(ChildPlan plan) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  plan.report = report->write_end.get();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) run_child(plan);
  report->write_end.close();

  int child_error = 0;
  ssize_t count = -1;
  do {
    count = ::read(report->read_end.get(), &child_error, sizeof child_error);
  } while (count < 0 && errno == EINTR);
  if (count == 0) return pid;
  if (count < 0) child_error = errno;
  kill_unowned(pid);
  return std::unexpected(std::error_code(child_error, std::system_category()));
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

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
  auto environment = pointers_to(entries);

  const char* path_variable = std::getenv("PATH");
  auto resolved = resolve_program(request.program, path_variable ? path_variable : "");
  if (!resolved) return std::unexpected(resolved.error());
  const std::string program = resolved->string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), request.args.begin(), request.args.end());
  auto argv = pointers_to(arguments);
  const std::string working_dir = request.working_dir.string();

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environment.data();
  plan.working_dir = working_dir.c_str();
  plan.stdio[0] = in->read_end.get();
  plan.stdio[1] = out->write_end.get();
  plan.stdio[2] = err->write_end.get();
  plan.panel = panel;
  auto pid = fork_exec(plan);
  if (!pid) return std::unexpected(pid.error());

  SpawnedChild spawned;
  spawned.pid = *pid;
  spawned.pidfd = core::fs::OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
  std::error_code failure = spawned.pidfd.valid() ? std::error_code{} : last_error();
  if (!failure) {
    const int flags = ::fcntl(in->write_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in->write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) failure = last_error();
  }
  if (failure) {
    // A child that cannot be supervised, or written to with a deadline, is not kept.
    kill_unowned(spawned.pid);
    return std::unexpected(failure);
  }
  spawned.stdin_pipe = std::move(in->write_end);
  spawned.stdout_pipe = std::move(out->read_end);
  spawned.stderr_pipe = std::move(err->read_end);
  return spawned;
}

}  // namespace

}  // namespace dravik::server::process
