/*
 * Starts real programs with spawn_child and checks what reaches them: descriptors, signal
 * handling, working folder and environment. A test that needs output drains the child's stdout
 * pipe first and then collects the exit status with waitpid. Failures that happen around the exec
 * are expected back from spawn_child itself, as error codes. An allocation hook shared through one
 * atomic pid watches the stretch between fork and exec. The last tests cover resolve_program,
 * which turns a program name into the path that is run.
 */
#include "server/process/child_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

// AddressSanitizer's allocation hooks; absent from other builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace dravik::tests {
namespace {

// Differs from the 0 that `true` returns, so a child ended by the hook cannot pass for a good run.
constexpr int kAllocatedInChild = 77;
const std::unexpected<std::error_code> kNoSuchFile{std::make_error_code(std::errc::no_such_file_or_directory)};
// Zero switches the hook off. It is atomic because the hook runs on whichever thread allocates.
std::atomic<pid_t> watched_parent{0};

// In a forked copy of this process (its pid differs) any allocation ends the
// child at once with a status of its own.
void exit_if_allocating_in_child(const volatile void*, std::size_t) {
  const pid_t parent = watched_parent.load(std::memory_order_relaxed);
  // _exit runs no exit handlers and flushes no streams, work that could allocate and enter the
  // hook again.
  if (parent != 0 && ::getpid() != parent) ::_exit(kAllocatedInChild);
}
void ignore_free(const volatile void*) {}

// Gathers output until end of file, an error or five seconds of silence, and returns what has
// arrived by then.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    // The timeout starts anew for each chunk, so a slow but steady child is read to its end.
    if (::poll(&watch, 1, 5000) <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Blocks until the child ends and gives its exit status, or -1 if a signal ended it. Call it once
// for a child, as waitpid releases the pid.
int reap(const server::process::SpawnedChild& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildSpawnTest, TheChildInheritsNoDescriptorNoIgnoredSigpipeAndOnlyItsEnvironment) {
  TempDir dir;
  const auto marker = dir.write("inherited-marker", "");
  // Opened without close-on-exec, as Asio's sockets are.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  // An ignored signal stays ignored across exec, so without a reset in the child the mask read
  // below would contain SIGPIPE.
  auto previous = std::signal(SIGPIPE, SIG_IGN);

  server::process::SpawnRequest request;
  request.program = "sh";  // found on PATH
  // The shell reports on itself: $$ is its own pid, and tr puts the sorted environment on one
  // line.
  request.args = {"-c", "ls -l /proc/$$/fd; grep '^SigIgn' /proc/$$/status; echo \"cwd=$(pwd) env=$(env | sort | tr '\\n' ' ')\""};
  request.working_dir = dir.path();
  // The child gets this list in place of the test's environment, so the shell needs PATH in it to
  // find ls, grep and sort.
  request.environment = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"ONLY", "this"}};
  auto child = server::process::spawn_child(request);
  // Put back before the first assertion that could leave the test, so that later tests keep their
  // own SIGPIPE handling.
  std::signal(SIGPIPE, previous);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().message();

  // Read before reaping: a child blocked on a full pipe would never exit, and waitpid would wait
  // with it.
  const std::string out = read_all(child->stdout_pipe.get());
  EXPECT_EQ(reap(*child), 0);
  EXPECT_EQ(out.find("inherited-marker"), std::string::npos) << out;
  const auto sig_ign = out.find("SigIgn:");
  ASSERT_NE(sig_ign, std::string::npos);
  // The mask is hexadecimal with signal n at bit n-1. SIGPIPE is 13 on Linux, so bit 12, or
  // 0x1000, must be clear. The 7 skips "SigIgn:".
  const unsigned long long ignored = std::stoull(out.substr(sig_ign + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE is back to its default in the child";
  EXPECT_NE(out.find("cwd=" + dir.path().string()), std::string::npos);
  EXPECT_NE(out.find("ONLY=this"), std::string::npos);
  EXPECT_EQ(out.find("HOME="), std::string::npos);
}

TEST(ChildSpawnTest, AProgramThatCannotRunIsAnError) {
  TempDir dir;
  server::process::SpawnRequest request;
  request.program = dir / "no-such-java";
  request.working_dir = dir.path();
  auto child = server::process::spawn_child(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildSpawnTest, StandardInputHasAWriteDeadline) {
  TempDir dir;
  server::process::SpawnRequest request;
  request.program = "sleep";
  request.args = {"5"};
  request.working_dir = dir.path();
  auto child = server::process::spawn_child(request);
  ASSERT_TRUE(child);
  // On a non-blocking pipe a write to a full buffer returns at once, which lets the writer keep a
  // deadline when the child reads nothing.
  EXPECT_NE(::fcntl(child->stdin_pipe.get(), F_GETFL) & O_NONBLOCK, 0);
  ::kill(child->pid, SIGKILL);
  // SIGKILL is no normal exit, hence -1 rather than a status.
  EXPECT_EQ(reap(*child), -1);
}

// Another thread may hold the allocator's lock at the moment of the fork; a
// child that allocates before its exec would then wait forever.
TEST(ChildSpawnTest, TheChildAllocatesNothingBeforeItsExec) {
  // A weak symbol that was not linked has a null address, so it is tested before the call. The
  // installer returns 0 when it could not take the hooks.
  if (__sanitizer_install_malloc_and_free_hooks == nullptr ||
      __sanitizer_install_malloc_and_free_hooks(exit_if_allocating_in_child, ignore_free) == 0) {
    GTEST_SKIP() << "allocation hooks need the sanitizer build";
  }
  TempDir dir;
  server::process::SpawnRequest request;
  request.program = "true";
  request.working_dir = dir.path();
  request.environment = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  for (int run = 0; run < 3; ++run) {
    // Armed right before the spawn. The parent's own allocations pass, since its pid equals the
    // stored one.
    watched_parent = ::getpid();
    auto child = server::process::spawn_child(request);
    ASSERT_TRUE(child) << child.error().message();
    const int status = reap(*child);
    // The hooks stay installed for the rest of the program, so zero puts them to rest between
    // runs.
    watched_parent = 0;
    EXPECT_EQ(status, 0) << "the child allocated between fork and exec";
  }
}

TEST(ChildSpawnTest, AWorkingFolderThatIsGoneIsAnError) {
  TempDir dir;
  server::process::SpawnRequest request;
  request.program = "true";
  // The program itself exists, so the error expected below comes from the folder.
  request.working_dir = dir / "missing";
  auto child = server::process::spawn_child(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(ResolveProgramTest, SearchesBareNamesOnThePath) {
  TempDir dir;
  const auto program = dir.write("bin/fake-tool", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The first entry does not exist, which shows that the search goes on to the next one.
  const std::string path = "/nonexistent:" + (dir / "bin").string();
  EXPECT_EQ(server::process::resolve_program("fake-tool", path), program);
  EXPECT_EQ(server::process::resolve_program("missing-tool", path), kNoSuchFile);
  // An absolute path comes back as given, without a search.
  EXPECT_EQ(server::process::resolve_program("/abs/java", path), "/abs/java");
}

// The child runs in another folder than the panel: what the panel found
// there is named by an absolute path, or the exec would look in the child's.
TEST(ResolveProgramTest, RelativePathsAreThePanelsOwn) {
  TempDir dir;
  const auto program = dir.write("bin/fake-tool", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto cwd = std::filesystem::current_path();
  const auto relative_bin = std::filesystem::relative(dir / "bin", cwd);
  ASSERT_TRUE(relative_bin.is_relative());
  // Compares the files rather than the text, because a path made from a relative one may still
  // contain ".." parts.
  const auto names_program = [&](const auto& resolved) {
    return resolved && resolved->is_absolute() && std::filesystem::equivalent(*resolved, program);
  };
  EXPECT_TRUE(names_program(server::process::resolve_program("fake-tool", relative_bin.string())));
  EXPECT_TRUE(names_program(server::process::resolve_program(relative_bin / "fake-tool", "")));
  EXPECT_EQ(server::process::resolve_program("", "/bin"), kNoSuchFile);
}

// A game server owns its working folder: a `java` planted there is never
// what a spawn runs, whether the program is a bare name missing from the
// PATH (as "java" is on a host without Java) or a relative path.
TEST(ChildSpawnTest, NoProgramIsTakenFromTheChildsWorkingFolder) {
  TempDir dir;
  const auto work = dir / "server";
  // The script leaves a file called "ran" behind, so a run shows even if the spawn reports an
  // error.
  const std::string planted = "#!/bin/sh\ntouch " + (dir / "ran").string() + "\n";
  for (const auto* name : {"dravik-planted-java", "planted/bin/java"}) {
    SCOPED_TRACE(name);
    const auto file = dir.write("server/" + std::string(name), planted);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    server::process::SpawnRequest request;
    request.program = name;
    request.working_dir = work;
    auto child = server::process::spawn_child(request);
    // If the planted program did start, it is collected before the assertion leaves the test, so
    // no zombie remains.
    if (child) reap(*child);
    ASSERT_FALSE(child) << "the planted program ran";
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

}  // namespace
}  // namespace dravik::tests
