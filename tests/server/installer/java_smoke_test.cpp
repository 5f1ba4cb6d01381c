// A tiny jar built here with the machine's JDK runs as an instance's server
// on the Java the real search of the system's JVM folders picks.
#include <gtest/gtest.h>

#include "server/installer/java_search.hpp"
#include "server/installer/java_version.hpp"
#include "server/installer/upstream_installer.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kToolWait = 120s;  // javac under a busy machine
// Every JVM otherwise leaves /tmp/hsperfdata_<user> behind, whatever TMPDIR says.
constexpr std::string_view kNoPerfData = "-XX:-UsePerfData";

// The program prints its own start lines, then blocks on standard input, which keeps it alive
// until it reads stop or the input ends. The stop line leads to exit code 0, which the test checks
// at the end.
constexpr std::string_view kServerSource = R"(
import java.io.BufferedReader;
import java.io.InputStreamReader;

public class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.1");
    System.out.println("[12:00:01] [Server thread/INFO]: Done (0.512s)! For help, type \"help\"");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    String line;
    while ((line = in.readLine()) != null) {
      if (line.trim().equals("stop")) {
        System.out.println("[12:00:02] [Server thread/INFO]: Stopping the server");
        System.exit(0);
      }
    }
  }
}
)";

// Gives false when the tool cannot start, does not end within kToolWait, or ends with a code other
// than 0. The last two also record a failure that names the program; the caller's ASSERT_TRUE then
// ends the test.
bool run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& folder) {
  tests::ChildProcess::Options options;
  options.folder = folder;
  options.program = program;
  options.args = std::move(args);
  auto child = tests::ChildProcess::start(options);
  if (!child) return false;
  auto ended = child->wait_exit(kToolWait);
  EXPECT_TRUE(ended && ended->exit_code == 0) << program << " failed";
  return ended && ended->exit_code == 0;
}

TEST(JavaSmokeTest, ATinyJarRunsAsAServerOnTheJavaTheSearchPicks) {
  // The JVM folders are the machine's real ones, but the environment answers nothing, so a
  // JAVA_HOME set on the machine cannot steer the pick.
  const JavaSearch search{.jvm_dirs = system_jvm_dirs(), .env = [](std::string_view) { return std::nullopt; },
                          .working_dir = {}};
  const auto java = find_java_executable(required_java_major("1.20.1"), search);
  const auto javac = java.parent_path() / "javac";
  const auto jar = java.parent_path() / "jar";
  std::error_code error;
  // A runtime without the compiler has no javac beside its java, so the test is skipped there
  // instead of failing. If the search gave the bare name java, the parent path is empty and these
  // checks look in the current folder.
  if (!fs::is_regular_file(javac, error) || !fs::is_regular_file(jar, error)) GTEST_SKIP() << "no JDK at " << java;

  tests::RegistryFixture fixture;
  const auto port = tests::pick_free_port();
  // The doubled braces are fmt's way to write one brace. The javaArgs carry kNoPerfData, so the
  // server's own JVM follows the same rule as the tools.
  fixture.write_record("s1", fmt::format(R"({{"id":"s1","name":"Smoke","internalMcPort":{},"minecraftVersion":"1.20.1",
                                            "modLoader":{{"type":"vanilla","version":""}},"javaArgs":"-Xmx64M {}"}})",
                                         port, kNoPerfData));
  const auto server_dir = fixture.instances() / "s1" / "server";
  fixture.dir().write("instances/s1/server/eula.txt", "eula=true\n");
  fixture.dir().write("build/Main.java", kServerSource);
  const auto build = fixture.dir() / "build";
  // The prefix -J hands an option to the JVM that javac or jar itself runs on.
  const std::string tool_option = "-J" + std::string(kNoPerfData);
  // Release 8 gives class files that Java 8 and later can load, so the jar does not depend on
  // which JDK was picked. Main.java and classes are relative to the build folder the tool runs in.
  ASSERT_TRUE(run_tool(javac, {tool_option, "--release", "8", "-d", "classes", "Main.java"}, build));
  // The letters cfe take the jar's path and then the entry class, which lets java -jar find Main
  // without a manifest file of its own.
  ASSERT_TRUE(run_tool(jar, {tool_option, "cfe", (server_dir / "server.jar").string(), "Main", "-C", "classes", "."},
                       build));

  InstallerSettings settings;
  settings.java = search;
  auto installer = std::make_shared<UpstreamInstaller>(settings);
  // The installer has the same search settings, so it must reach the same executable as the direct
  // call above.
  EXPECT_EQ(installer->find_java_executable(17), java);
  auto registry = fixture.open();
  ASSERT_TRUE(registry);
  auto gate = std::make_shared<runtime::ShutdownGate>();
  auto lifecycle = std::make_shared<instance::InstanceLifecycle>(registry, tests::fast_services(installer), gate);
  auto started = lifecycle->start_instance("s1");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(tests::eventually([&] { return registry->is_instance_ready("s1"); }, 60s));
  // Taken while the server runs, so that its tasks can still be checked after the stop.
  auto manager = registry->get_process("s1");
  lifecycle->stop_instance("s1", "manual");
  auto last = registry->last_stop("s1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exit_code, 0) << "the server obeyed stop";
  if (manager) tests::expect_tasks_end(*manager);
}

}  // namespace
}  // namespace dravik::server::installer
