// The engine's command line by loader kind, and the free local port.

#include "server/services/preview/engine_command.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using tests::TempDir;

// Answers with a Java per major version, so the test sees which one was asked.
class StubInstaller : public process::ServerInstaller {
 public:
  std::expected<void, std::string> install_server(const stdfs::path&, const stdfs::path&, const stdfs::path&,
                                                  std::string_view, const core::model::ModLoaderInfo&,
                                                  const process::CancelCheck&,
                                                  const process::InstallProgress&) override {
    return {};
  }
  // Gives 8 for "1.16.5" and 21 for other versions, so a command built for the wrong version shows
  // up as a different Java path.
  std::uint8_t required_java_major(std::string_view version) const override { return version == "1.16.5" ? 8 : 21; }
  // The major is written into the path, so 8 gives /opt/java-8/bin/java. The tests compare this
  // path and start no program, so nothing has to exist there.
  stdfs::path find_java_executable(std::uint8_t major) const override {
    return "/opt/java-" + std::to_string(major) + "/bin/java";
  }
};

// The expected arguments start with these options in this order. The launch arguments of a case
// follow them, and "nogui" comes last.
const std::vector<std::string> kJvmOptions{"-Xmx1536M", "-Xms512M", "-Djava.awt.headless=true",
                                           "-Dmixin.debug.countInjections=false"};

TEST(BuildEngineCommand, LaunchArgumentsByLoaderKind) {
  struct Case {
    std::string_view name;
    // Handed on as written, so " Fabric " covers both the blanks and the capital letter. Without a
    // value the builder gets no loader information at all, which is another input than "vanilla".
    std::optional<std::string_view> loader_type;
    std::vector<std::string_view> files;  // "R/..." in the server root, "W/..." in the work folder
    std::optional<std::vector<std::string>> launch;  // with R/ and W/ standing for the folders; none: no binary
  };
  // A file listed under both folders shows which one wins: with W/server.jar and R/server.jar
  // present, the vanilla case expects W's. An empty launch list is not the same as none: a command
  // must still come back, holding the JVM options and "nogui".
  const Case cases[] = {
      {"vanilla jar in W", std::nullopt, {"W/server.jar", "R/server.jar"}, std::vector<std::string>{"-jar", "W/server.jar"}},
      {"unknown loader counts as vanilla", "paper", {"R/server.jar"}, std::vector<std::string>{"-jar", "R/server.jar"}},
      {"vanilla falls back to a fabric launcher", "vanilla", {"R/fabric-server-launch.jar"},
       std::vector<std::string>{"-jar", "R/fabric-server-launch.jar"}},
      {"vanilla without a jar has no binary", std::nullopt, {"W/libraries/x.txt"}, std::nullopt},
      {"fabric launcher in R", "fabric", {"R/fabric-server-launch.jar", "W/server.jar"},
       std::vector<std::string>{"-jar", "R/fabric-server-launch.jar"}},
      {"fabric without launcher takes R/server.jar", " Fabric ", {"R/server.jar"},
       std::vector<std::string>{"-jar", "R/server.jar"}},
      {"quilt without launcher or server jar takes W's fabric launcher", "quilt", {"W/fabric-server-launch.jar"},
       std::vector<std::string>{"-jar", "W/fabric-server-launch.jar"}},
      {"quilt launcher in W", "quilt", {"W/quilt-server-launch.jar", "R/quilt-server-launch.jar"},
       std::vector<std::string>{"-jar", "W/quilt-server-launch.jar"}},
      {"forge argument file only under R", "forge",
       {"R/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "W/server.jar"},
       std::vector<std::string>{"@R/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"}},
      {"neoforge with its files in W", "neoforge",
       {"W/user_jvm_args.txt", "R/user_jvm_args.txt", "W/libraries/net/neoforged/neoforge/21.1.1/unix_args.txt",
        "R/libraries/net/neoforged/neoforge/21.1.1/unix_args.txt"},
       std::vector<std::string>{"@W/user_jvm_args.txt", "@W/libraries/net/neoforged/neoforge/21.1.1/unix_args.txt"}},
      {"forge user arguments from R", "forge",
       {"R/user_jvm_args.txt", "W/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"},
       std::vector<std::string>{"@R/user_jvm_args.txt",
                                "@W/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"}},
      {"forge without argument file takes W/server.jar", "forge", {"W/server.jar"},
       std::vector<std::string>{"-jar", "W/server.jar"}},
      {"forge with nothing has no launch argument", "forge", {"R/server.jar"}, std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a jar left by one case cannot be found by the next.
    TempDir dir;
    const auto root = dir / "R";
    const auto work = dir / "W";
    // Both folders exist even when a case puts nothing into one of them, so the cases differ in
    // their files alone.
    stdfs::create_directories(root);
    stdfs::create_directories(work);
    // The names already begin with R/ or W/, so written below dir they land in root or work.
    for (const auto file : c.files) dir.write(file, "x");
    std::optional<core::model::ModLoaderInfo> loader;
    if (c.loader_type) loader = core::model::ModLoaderInfo{std::string(*c.loader_type), "1.20.1-47.2.0", std::nullopt};
    // The version has to match the folder name below libraries: the neoforge case keeps its
    // argument file under 21.1.1, the forge cases under 1.20.1-47.2.0.
    if (c.loader_type == "neoforge") loader->version = "21.1.1";
    const auto command = build_engine_command(StubInstaller{}, root, work, "1.20.1", loader);
    if (!c.launch) {
      EXPECT_EQ(command, std::nullopt);
      continue;
    }
    ASSERT_TRUE(command.has_value());
    std::vector<std::string> expected = kJvmOptions;
    // Taken by value, because the loop rewrites arg while the table of cases is const.
    for (auto arg : *c.launch) {
      const bool at = arg.starts_with('@');
      const std::string_view body = std::string_view(arg).substr(at ? 1 : 0);
      if (body.starts_with("R/") || body.starts_with("W/")) {
        // "@W/user_jvm_args.txt" gives the body "W/user_jvm_args.txt" and becomes "@", the
        // temporary folder and that body. The body is a view into arg, so it must not be read once
        // arg has been assigned. "-jar" has neither prefix and stays as it is.
        arg = (at ? "@" : "") + (dir / body).string();
      }
      expected.push_back(arg);
    }
    expected.emplace_back("nogui");
    EXPECT_EQ(command->args, expected);
    // The working folder is W even when the launched jar lies in R, which is why the expected
    // arguments carry the full folder path.
    EXPECT_EQ(command->working_dir, work);
    EXPECT_EQ(command->program, "/opt/java-21/bin/java");
  }
}

TEST(BuildEngineCommand, JavaFollowsTheGameVersion) {
  TempDir dir;
  dir.write("server.jar", "x");
  // One folder serves as both root and work here, as only the version matters: "1.16.5" makes the
  // stub answer 8.
  const auto command = build_engine_command(StubInstaller{}, dir.path(), dir.path(), "1.16.5", std::nullopt);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, "/opt/java-8/bin/java");
}

TEST(FindFreeLocalPort, GivesAPortTheSystemHandedOut) {
  const auto port = find_free_local_port();
  EXPECT_NE(port, 0);
}

// A process allowed no further descriptor can open no socket at all.
TEST(FindFreeLocalPort, FallsBackWhenNoListenerCanBeMade) {
  // The limit is set in a child process. In the test process itself it would make later opens fail
  // as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Soft and hard limit are both 0. A new descriptor must have a number below the soft limit, so
    // socket() fails, while descriptors already open stay usable.
    const rlimit none{0, 0};
    // _exit leaves the child without running the test runner's exit handlers or flushing output
    // buffers copied from the parent. Status 2 means the limit could not be set, 1 that another
    // port came back, 0 that it was the fallback.
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    ::_exit(find_free_local_port() == kFallbackEnginePort ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a child ended by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dravik::server::services::preview
