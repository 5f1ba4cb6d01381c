/*
 * Exercises the restart in two halves. The ExecRestarter tests fork and let the child be replaced
 * for real, while the parent judges the result from the exit status and, where the new program
 * starts, from a file it writes. The RestartTask test puts in a restarter that merely notes its
 * calls, so the order of the steps can be checked inside one process.
 */
#include "server/updater/restarter.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include "server/updater/restart_task.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::updater {
namespace {

using namespace std::chrono_literals;

// Far above the low numbers a shell and ls open for themselves, so finding it in the listing means
// it was inherited.
constexpr int kLeakedDescriptor = 57;
constexpr auto kChildDeadline = 10s;

// Records its arguments and the descriptors it was started with.
constexpr std::string_view kRecordingScript =
    "#!/bin/sh\n"
    "record=\"$1\"\n"
    "{ printf '%s\\n' \"$@\"; ls /proc/self/fd; } > \"$record.part\" && mv \"$record.part\" \"$record\"\n";

struct ChildExit {
  bool exited = false;
  int status = -1;
};

// Waits for `pid` at most kChildDeadline, then kills it.
ChildExit wait_child(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gives exited false, the same as one that ran past the deadline, so
    // a caller's check of exited catches both.
    if (done == pid) return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return {};
}

std::filesystem::path write_script(const tests::TempDir& folder) {
  const auto script = folder.write("new-server", kRecordingScript);
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(ExecRestarter, ReplacesTheProcessWithTheSameArguments) {
  tests::TempDir folder;
  const auto script = write_script(folder);
  const auto record = folder / "record.txt";
  const std::vector<std::string> arguments{"dravik-server", record.string(), "--flag", "two words"};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A descriptor opened without close-on-exec, as Asio opens sockets.
    const int fd = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec clear on the copy. On failure the child leaves through _exit, so
    // it cannot run on into the test runner it was forked from, and status 90 fails the parent's
    // check for 0.
    if (fd < 0 || ::dup2(fd, kLeakedDescriptor) < 0) ::_exit(90);
    // mark_descriptors is not called first, so the descriptor check below covers replace_process
    // alone.
    ExecRestarter(arguments).replace_process(script);
  }
  const ChildExit exit = wait_child(child);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);

  std::istringstream lines(tests::read_file(record));
  std::vector<std::string> recorded;
  for (std::string line; std::getline(lines, line);) recorded.push_back(line);
  ASSERT_GE(recorded.size(), 3u);
  // The shell's "$@" starts after the program name, so "dravik-server" is absent from the record.
  // "two words" on one line shows that arguments are passed on unsplit.
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + 3),
            (std::vector<std::string>{record.string(), "--flag", "two words"}));
  EXPECT_EQ(std::find(recorded.begin(), recorded.end(), std::to_string(kLeakedDescriptor)), recorded.end());
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "2"), recorded.end());  // standard streams stay
}

TEST(ExecRestarter, ExitsWithItsStatusWhenTheExecutableCannotStart) {
  tests::TempDir folder;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The path does not exist, so the exec fails, and the child has to end there instead of
  // returning into the test.
  if (child == 0) ExecRestarter({"dravik-server"}).replace_process(folder / "missing");
  const ChildExit exit = wait_child(child);
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, kExecFailedStatus);
}

TEST(OwnArguments, ReadsThisProcesssCommandLine) {
  const auto arguments = own_arguments();
  ASSERT_FALSE(arguments.empty());
  // The name this test binary was started under, as the C library kept it.
  EXPECT_EQ(arguments.front(), std::string(program_invocation_name));
}

// Records the order of the restart's steps.
class RecordingRestarter final : public Restarter {
 public:
  explicit RecordingRestarter(std::vector<std::string>& steps) : steps_(steps) {}
  void mark_descriptors() override { steps_.push_back("mark"); }
  // Returns to its caller, unlike a successful exec, so the restart task can run on to its end.
  void replace_process(const std::filesystem::path& executable) override {
    steps_.push_back("replace " + executable.string());
  }

 private:
  std::vector<std::string>& steps_;
};

TEST(RestartTask, WaitsThenShutsDownThenReplaces) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::string> steps;
  RestartPlan plan;
  plan.delay = 50ms;
  plan.restarter = std::make_shared<RecordingRestarter>(steps);
  plan.orderly_shutdown = [&steps]() -> asio::awaitable<void> {
    steps.push_back("shutdown");
    co_return;
  };
  const auto started = std::chrono::steady_clock::now();
  spawn_restart(io.get_executor(), plan, "/opt/dravik/dravik-server");
  // Queued after the restart was spawned yet expected first: the 50 ms delay leaves time for the
  // reply to go out.
  asio::post(io, [&steps] { steps.push_back("reply sent"); });
  // Returns once no work is left, so 5 s is a cap and not the usual running time.
  io.run_for(5s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(steps, (std::vector<std::string>{"reply sent", "mark", "shutdown", "replace /opt/dravik/dravik-server"}));
}

}  // namespace
}  // namespace dravik::server::updater
