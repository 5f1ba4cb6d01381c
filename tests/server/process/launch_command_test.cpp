/*
 * Checks the Java argument lists that build_launch_arguments makes for a game server, along with
 * split_java_args and list_files_recursive. The launch tests work in a temporary folder: they put
 * jars, argument files or links under "server", call settings for a loader and version, and
 * compare the list or the error that comes back. Jar loaders give a "-jar" list, while forge and
 * neoforge give an "@" file found under "libraries". No Java is started, so empty files are
 * enough.
 */
#include "server/process/launch_command.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {
namespace {

using server::process::LaunchSettings;

struct SplitCase {
  const char* text;
  std::vector<std::string> tokens;
};

class SplitJavaArgsTest : public ::testing::TestWithParam<SplitCase> {};

// Quotes do not group: -Dx="a b" comes out as the two tokens -Dx="a and b". Runs of white space,
// also at either end, give no empty tokens.
TEST_P(SplitJavaArgsTest, SplitsOnAnyWhiteSpace) {
  EXPECT_EQ(server::process::split_java_args(GetParam().text), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitJavaArgsTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"   \t ", {}}, SplitCase{"-Xms2G -Xmx4G", {"-Xms2G", "-Xmx4G"}},
                      SplitCase{"  -Xmx4G\t\n -Dx=\"a b\"  ", {"-Xmx4G", "-Dx=\"a", "b\""}},
                      // NO-BREAK SPACE and IDEOGRAPHIC SPACE separate as well.
                      SplitCase{"-Xmx4G\xC2\xA0-Dy=1\xE3\x80\x80-Dz", {"-Xmx4G", "-Dy=1", "-Dz"}}));

class LaunchArgumentsTest : public ::testing::Test {
 protected:
  // Only fills in paths and values; it creates nothing on disk. A test that needs a jar or a
  // folder has to write it first.
  LaunchSettings settings(std::string loader, std::string version = "") const {
    LaunchSettings launch;
    launch.server_dir = dir_.path() / "server";
    launch.server_jar = launch.server_dir / "server.jar";
    launch.loader = {std::move(loader), std::move(version), std::nullopt};
    launch.internal_port = 25570;
    return launch;
  }
  // The whole expected list for a start from a jar with "-Xmx2G". The order matters: Java reads
  // options before "-jar" itself and hands everything after the jar to the game.
  std::vector<std::string> tail(const std::string& jar) const {
    return {"-Xmx2G", "-jar", jar, "nogui", "--port", "25570"};
  }

  TempDir dir_;
};

TEST_F(LaunchArgumentsTest, VanillaAndFabricRunServerJar) {
  dir_.write("server/server.jar", "");
  const std::string jar = (dir_.path() / "server" / "server.jar").string();
  // An empty or unknown loader name falls back to server.jar instead of failing.
  for (const char* loader : {"vanilla", "FABRIC", "", "unknown"}) {
    auto args = server::process::build_launch_arguments(settings(loader), "-Xmx2G");
    ASSERT_TRUE(args) << loader;
    EXPECT_EQ(*args, tail(jar)) << loader;
  }
}

TEST_F(LaunchArgumentsTest, QuiltPrefersItsLauncherJar) {
  dir_.write("server/server.jar", "");
  auto plain = server::process::build_launch_arguments(settings("quilt"), "-Xmx2G");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, tail((dir_.path() / "server" / "server.jar").string()));

  // server.jar stays in place, so the second result shows that the launcher jar wins when both
  // exist, and the first that its absence is no error.
  dir_.write("server/quilt-server-launch.jar", "");
  auto launcher = server::process::build_launch_arguments(settings("quilt"), "-Xmx2G");
  ASSERT_TRUE(launcher);
  EXPECT_EQ(*launcher, tail((dir_.path() / "server" / "quilt-server-launch.jar").string()));
}

TEST_F(LaunchArgumentsTest, MissingJarNamesBothPaths) {
  // Nothing has been written, so not even the server folder exists. The message has to name both
  // the jar that was looked for and the folder to put it in.
  auto args = server::process::build_launch_arguments(settings("fabric"), "");
  ASSERT_FALSE(args);
  const auto dir = dir_.path() / "server";
  EXPECT_EQ(args.error().text, "No server.jar found at " + (dir / "server.jar").string() +
                                   ". Drop the vanilla/fabric server JAR into " + dir.string());
  EXPECT_EQ(args.error().kind, server::process::ProcessError::Kind::Io);
}

TEST_F(LaunchArgumentsTest, ForgeUsesTheArgumentFileOfItsVersion) {
  dir_.write("server/libraries/net/minecraftforge/forge/1.20.1-47.1.0/unix_args.txt", "");
  dir_.write("server/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "");
  // The setting holds only the loader's version, while the folder is named with the game version
  // in front: "47.2.0" has to find "1.20.1-47.2.0" and pass over "1.20.1-47.1.0".
  auto args = server::process::build_launch_arguments(settings("forge", "47.2.0"), "-Xmx2G");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"-Xmx2G", "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt",
                                             "nogui", "--port", "25570"}));

  // Without a version either of the two files will do, so only their common start is compared. The
  // Java arguments are empty, which puts the "@" file first in the list.
  auto any = server::process::build_launch_arguments(settings("neoforge"), "");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->front().starts_with("@libraries/net/minecraftforge/forge/1.20.1-47."));

  // A version that matches no folder is an error; the files of other versions are not used in its
  // place.
  auto missing = server::process::build_launch_arguments(settings("forge", "99.0.0"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, server::process::kForgeArgsFileMissing);
}

// The game owns its libraries folder: a link there is never followed, so an
// outside folder's argument file is never handed to Java, a loop ends, and a
// planted argument file is refused by name.
TEST_F(LaunchArgumentsTest, ForgeFollowsNoLinkInTheLibraries) {
  // The outside path carries the wanted version and file name, so a search that went through the
  // link would come upon a plausible match.
  dir_.write("outside/forge/47.2.0/unix_args.txt", "-Dsecret=marker");
  dir_.write("server/libraries/net/keep.txt", "");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "server/libraries/net/out");
  // The link "loop" leads from "net" back to "libraries", so a walk that followed it would go
  // through libraries/net/loop/net/loop without end.
  std::filesystem::create_directory_symlink("..", dir_ / "server/libraries/net/loop");
  auto linked_folder = server::process::build_launch_arguments(settings("forge", "47.2.0"), "");
  ASSERT_FALSE(linked_folder);
  EXPECT_EQ(linked_folder.error().text, server::process::kForgeArgsFileMissing);

  // Writing this file creates the real version folder, so that only the argument file itself is a
  // link. Unlike the linked folder above, which is passed over as if nothing were there, this gets
  // an error of its own.
  dir_.write("server/libraries/net/minecraftforge/forge/1.20.1-47.2.0/.keep", "");
  std::filesystem::create_symlink(dir_ / "outside/forge/47.2.0/unix_args.txt",
                                  dir_ / "server/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt");
  auto linked_file = server::process::build_launch_arguments(settings("forge", "47.2.0"), "");
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error().text,
            "libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt in the server folder is a link, not a "
            "file; the start was refused and nothing was read or written through it.");
}

TEST(ListFilesRecursiveTest, ListsFilesDepthFirstWithoutFolders) {
  TempDir dir;
  dir.write("a/one.txt", "");
  dir.write("a/b/two.txt", "");
  dir.write("three.txt", "");
  auto files = server::process::list_files_recursive(dir.path());
  // Directory entries come in no fixed order, so the list is sorted first. The comparison settles
  // which files are listed, not their order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir / "a" / "b" / "two.txt", dir / "a" / "one.txt",
                                                       dir / "three.txt"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(server::process::list_files_recursive(dir / "missing").empty());
}

}  // namespace
}  // namespace dravik::tests
