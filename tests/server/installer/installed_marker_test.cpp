/*
 * Pins the decisions taken about a server folder: whether it counts as installed, what a new
 * install moves out of the way, and which of the moved files may then be deleted. The marker text
 * made by write_installed_state_text is weighed together with the loader's launch file. Cleaning
 * runs in a fixed order: read_earlier_install looks at the folder, clean_server_files moves the
 * binaries into .replaced and returns a list, and discard_panel_replaced works through that list.
 * The remaining tests cover the readers of version documents and published digests, and the check
 * that an installed Forge targets the configured game version.
 */
#include "server/installer/installed_marker.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/installer/forge_args.hpp"
#include "server/installer/forge_install.hpp"
#include "server/installer/version_documents.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using core::model::ModLoaderInfo;

ModLoaderInfo loader(std::string type, std::string version = "") {
  return ModLoaderInfo{.type = std::move(type), .version = std::move(version), .loader_jar_url = std::nullopt};
}

TEST(InstalledMarkerTest, WritesPrettyJsonThatReadsBack) {
  // The version holds a quote and a backslash: the text below shows both escaped, and the
  // read-back shows the escapes undone.
  const InstalledServerState state{"1.20\"1\\", "Fabric", ""};
  const auto text = write_installed_state_text(state);
  EXPECT_EQ(text, "{\n  \"minecraft_version\": \"1.20\\\"1\\\\\",\n  \"loader_type\": \"Fabric\",\n"
                  "  \"loader_version\": \"\"\n}");
  EXPECT_EQ(read_installed_state(text), state);
}

TEST(InstalledMarkerTest, ReadingRefusesAnythingButThreeStrings) {
  // Unknown fields and blanks around the object are accepted; a missing or repeated field, a
  // number in place of a string and text after the object are not. The repeated loader_type needs
  // its own case because a plain JSON parse would quietly keep one of the two values.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"minecraft_version":"1","loader_type":"a","loader_version":"","extra":1})", true},
      {R"( {"minecraft_version":"1","loader_type":"a","loader_version":""} )", true},
      {R"({"minecraft_version":"1","loader_type":"a"})", false},
      {R"({"minecraft_version":"1","loader_type":"a","loader_version":"","loader_type":"b"})", false},
      {R"({"minecraft_version":1,"loader_type":"a","loader_version":""})", false},
      {R"({"minecraft_version":"1","loader_type":"a","loader_version":""} x)", false},
      {"not json", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_installed_state(text).has_value(), ok) << text;
}

// One folder as it stands on disk (files, marker) against what the configuration asks for
// (version, loader).
struct InstalledCase {
  const char* name;
  std::vector<std::string> files;  // written with any content
  // Written as it stands, so "{" makes a damaged marker; nullopt writes no marker file.
  std::optional<std::string> marker;
  std::string version;
  ModLoaderInfo loader;
  bool installed;
};

TEST(InstalledMarkerTest, InstalledNeedsTheLaunchFileAndAnAgreeingMarker) {
  // Builds markers with the real writer, so the cases keep testing the comparison and not the
  // layout of the text.
  const auto marker = [](const char* mc, const char* type, const char* version) {
    return write_installed_state_text({mc, type, version});
  };
  // In these cases a marker only ever turns a yes into a no: without a readable one, the launch
  // file decides alone. A blank loader version in the marker agrees with 0.16.0, while 0.15.0 does
  // not. The launch file depends on the loader, and Forge's lies in a folder named after both
  // versions, here 1.20.1-47.2.0.
  const std::vector<InstalledCase> cases = {
      {"nothing", {}, std::nullopt, "1.21", loader("vanilla"), false},
      {"a jar without marker counts", {"server.jar"}, std::nullopt, "1.21", loader("vanilla"), true},
      {"a damaged marker counts as none", {"server.jar"}, "{", "1.21", loader("vanilla"), true},
      {"another game version", {"server.jar"}, marker("1.20.1", "vanilla", ""), "1.21", loader("vanilla"), false},
      {"versions compare trimmed", {"server.jar"}, marker(" 1.21 ", "vanilla", ""), "1.21", loader("vanilla"), true},
      {"loader type without case", {"server.jar"}, marker("1.21", "Fabric", ""), "1.21", loader("fabric"), true},
      {"another loader", {"server.jar"}, marker("1.21", "vanilla", ""), "1.21", loader("fabric"), false},
      {"a blank loader version matches", {"server.jar"}, marker("1.21", "fabric", ""), "1.21",
       loader("fabric", "0.16.0"), true},
      {"another loader version", {"server.jar"}, marker("1.21", "fabric", "0.15.0"), "1.21",
       loader("fabric", "0.16.0"), false},
      {"quilt's own launcher", {"quilt-server-launch.jar"}, std::nullopt, "1.21", loader("quilt"), true},
      {"forge needs its argument file", {"server.jar"}, std::nullopt, "1.20.1", loader("forge", "47.2.0"), false},
      {"forge argument file", {"libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"}, std::nullopt,
       "1.20.1", loader("forge", "47.2.0"), true},
      {"an install in progress is not installed", {"server.jar", ".dravik_installing"}, std::nullopt, "1.21",
       loader("vanilla"), false},
      {"unknown loader", {"server.jar"}, std::nullopt, "1.21", loader("paper"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    for (const auto& file : c.files) dir.write("server/" + file, "x");
    if (c.marker) dir.write("server/.dravik_installed.json", *c.marker);
    // The path of server.jar is passed for every loader, also for Quilt and Forge, so the function
    // itself has to pick the launch file that counts.
    EXPECT_EQ(is_server_installed(dir / "server", dir / "server/server.jar", c.version, c.loader), c.installed);
  }
}

TEST(InstalledMarkerTest, CleaningMovesOnlyServerBinariesAsideAndDeletesNothing) {
  tests::TempDir dir;
  const std::vector<std::string> moved = {"server.jar", "quilt-server-launch.jar", "run.sh", "run.bat",
                                          "user_jvm_args.txt", "unix_args.txt", "win_args.txt",
                                          ".dravik_installed.json", "libraries/a/b.jar"};
  // fabric-server-launch.jar stays although Quilt's launcher moves, so the binaries are picked by
  // exact name and not by a pattern.
  const std::vector<std::string> kept = {"mods/a.jar", "world/level.dat", "eula.txt", "server.properties",
                                         "fabric-server-launch.jar"};
  for (const auto& file : moved) dir.write("server/" + file, "new");
  for (const auto& file : kept) dir.write("server/" + file, "x");
  // Takes the name the moved server.jar would get, so the new one has to become server.jar.1.
  dir.write("server/.replaced/server.jar", "an earlier copy");
  // The argument is evaluated before the call, so the marker is read while it is still in place;
  // the cleaning itself moves it away.
  auto replaced = clean_server_files(dir / "server", read_earlier_install(dir / "server"));
  ASSERT_TRUE(replaced) << replaced.error();
  // One entry for each name in moved; the earlier copy already in .replaced is not listed.
  EXPECT_EQ(replaced->size(), 9u);
  for (const auto& file : moved) EXPECT_FALSE(fs::exists(dir / "server" / file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(dir / "server" / file)) << file;
  EXPECT_EQ(tests::read_file(dir / "server/.replaced/server.jar"), "an earlier copy");
  EXPECT_EQ(tests::read_file(dir / "server/.replaced/server.jar.1"), "new");
  EXPECT_EQ(tests::read_file(dir / "server/.replaced/libraries/a/b.jar"), "new");

  // Deletes the entries flagged panel_written and leaves the others in .replaced. The files were
  // written in quick succession, so their times may or may not differ from the marker's; the loop
  // therefore checks only that flag and deletion agree.
  discard_panel_replaced(dir / "server", *replaced);
  for (const auto& file : *replaced) {
    // The marker is no newer than itself: the panel's; the rest is judged by time.
    EXPECT_EQ(fs::exists(file.moved_to), !file.panel_written) << file.moved_to;
  }
  EXPECT_TRUE(fs::exists(dir / "server/.replaced/server.jar")) << "an earlier copy is never touched";

  fs::create_directories(dir / "other/server.jar");
  // Finding nothing to move is a success with an empty list, not an error.
  auto none = clean_server_files(dir / "other", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(dir / "other/server.jar")) << "a folder named server.jar stays";
}

// The game owns its folder: a FIFO in the marker's place does not hold the
// check, and a linked .replaced never carries the server's files out of it.
TEST(InstalledMarkerTest, PlantedEntriesNeitherHangNorLeadOut) {
  tests::TempDir dir;
  dir.write("server/server.jar", "x");
  // A plain open for reading waits on a FIFO until a writer comes, which would hang this test. The
  // FIFO has to count as no marker, which leaves the decision to server.jar.
  ASSERT_EQ(::mkfifo((dir / "server/.dravik_installed.json").c_str(), 0644), 0);
  EXPECT_TRUE(is_server_installed(dir / "server", dir / "server/server.jar", "1.21", loader("vanilla")));

  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "server/.replaced");
  // The refusal has to come before the first move: server.jar must still be in its place
  // afterwards, and the linked folder empty.
  auto replaced = clean_server_files(dir / "server", read_earlier_install(dir / "server"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            ".replaced in the server folder is not a real folder; the start was refused and nothing was read or "
            "written through it.");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(tests::read_file(dir / "server/server.jar"), "x");
}

// A link at a binary's name moves aside as the link itself: left in place,
// an installer would write through it; a linked launch file is no install.
TEST(InstalledMarkerTest, LinksAtBinaryNamesMoveAsideUnfollowed) {
  tests::TempDir dir;
  dir.write("outside/config.json", "the panel's configuration");
  fs::create_directories(dir / "server");
  // Three kinds of link: to an existing file, to a name that does not exist, and to a folder. The
  // second is the one a check that follows links would take for absent and leave behind.
  fs::create_symlink("../outside/config.json", dir / "server/server.jar");
  fs::create_symlink("../outside/made.sh", dir / "server/run.sh");
  fs::create_directory_symlink("../outside", dir / "server/libraries");
  EXPECT_FALSE(is_server_installed(dir / "server", dir / "server/server.jar", "1.21", loader("vanilla")));
  auto replaced = clean_server_files(dir / "server", read_earlier_install(dir / "server"));
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_EQ(replaced->size(), 3u);
  for (const auto& file : *replaced) {
    // Looks at the link itself. The targets are relative, so from inside .replaced they no longer
    // resolve, and fs::exists would say false for a link that is there.
    EXPECT_TRUE(fs::is_symlink(file.moved_to)) << file.moved_to;
    EXPECT_FALSE(file.panel_written) << file.moved_to;
  }
  for (const char* name : {"server.jar", "run.sh", "libraries"}) {
    // symlink_status does not follow, so a dangling link left behind would still be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "server" / name))) << name;
  }
  EXPECT_EQ(tests::read_file(dir / "outside/config.json"), "the panel's configuration");
  EXPECT_FALSE(fs::exists(dir / "outside/made.sh"));
}

TEST(InstalledMarkerTest, WhatAnInterruptedInstallWroteIsThePanelsOwn) {
  tests::TempDir dir;
  dir.write("server/server.jar", "half");
  // With this sentinel and no marker, the jar is taken for the unfinished install's own work.
  dir.write("server/.dravik_installing", "");
  auto replaced = clean_server_files(dir / "server", read_earlier_install(dir / "server"));
  ASSERT_TRUE(replaced);
  // Only the jar is listed; the sentinel is not among the moved files.
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_TRUE(replaced->front().panel_written);
  discard_panel_replaced(dir / "server", *replaced);
  // Once its last entry is deleted, .replaced itself goes too.
  EXPECT_FALSE(fs::exists(dir / "server/.replaced"));

  dir.write("plain/server.jar", "dropped by hand");
  replaced = clean_server_files(dir / "plain", read_earlier_install(dir / "plain"));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 1u);
  EXPECT_FALSE(replaced->front().panel_written) << "no marker, no sentinel: not the panel's";
  discard_panel_replaced(dir / "plain", *replaced);
  EXPECT_EQ(tests::read_file(dir / "plain/.replaced/server.jar"), "dropped by hand");
}

TEST(VersionDocumentsTest, ManifestNeedsIdAndUrlInEveryEntry) {
  // The fields latest and type are not needed and must not make the read fail.
  auto manifest = read_version_manifest(
      R"({"latest":{},"versions":[{"id":"1.21","url":"https://a/1.json","type":"release"},{"id":"1.20","url":"u"}]})");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->versions.size(), 2u);
  EXPECT_EQ(manifest->versions[0].url, "https://a/1.json");

  // One bad entry refuses the whole manifest. The repeated id is refused as well, rather than one
  // of its values winning.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"other":[]})", "missing field `versions`"},
      {R"({"versions":[{"id":"1.21"}]})", "missing field `url`"},
      {R"({"versions":[{"id":"1","url":"u","id":"2"}]})", "duplicate field `id`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_version_manifest(text);
    ASSERT_FALSE(read) << text;
    // Searches for the message as a part, so the reader may put more detail around it.
    EXPECT_NE(read.error().message.find(message), std::string::npos) << read.error().message;
  }
}

TEST(VersionDocumentsTest, ServerDownloadNeedsUrlAndDigest) {
  // Forty digits with upper-case letters in the second half; the result below has to come back in
  // lower case.
  const std::string digest = "0123456789abcdef0123456789ABCDEF01234567";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"downloads":{"server":{"url":"https://x/s.jar","sha1":")" + digest + R"("}}})", true},
      {R"({"downloads":{"server":{"url":"https://x/s.jar"}}})", false},
      {R"({"downloads":{"server":{"url":"https://x/s.jar","sha1":"abc"}}})", false},
      {R"({"downloads":{"server":{"url":7,"sha1":")" + digest + R"("}}})", false},
      {R"({"downloads":{"client":{}}})", false},
      {R"({"downloads":[]})", false},
      {R"([])", false},
  };
  for (const auto& [text, ok] : cases) {
    // The reader gets any parsed JSON, so an array at the root or under downloads has to give an
    // empty result instead of throwing.
    auto found = find_server_download(nlohmann::json::parse(text));
    ASSERT_EQ(found.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(found->sha1, "0123456789abcdef0123456789abcdef01234567");
    }
  }
}

TEST(VersionDocumentsTest, PublishedDigestIsTheFirstFortyHexCharacters) {
  const std::string digest = "0123456789abcdef0123456789abcdef01234567";
  // The digest is the first word of the text: blanks before it and a file name after it are passed
  // over. A run of 41 digits is refused, not cut to forty.
  const std::vector<std::pair<std::string, bool>> cases = {
      {digest, true}, {digest + "\n", true}, {"  " + digest + "  forge.jar\n", true},
      {digest + "9", false}, {"xyz", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_published_sha1(text).has_value(), ok) << text;
}

TEST(ForgeTargetTest, ScansTheFmlGameVersion) {
  // The value is the rest of the line after "=", or else the whole next line, trimmed either way,
  // and the first match wins: 1.21 over the later 1.20. A value after a space on the same line
  // does not count, nor does a flag on the last line. The next line is taken as it is, even when
  // it looks like a flag itself.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"--fml.mcVersion\n1.20.1\n", "1.20.1"},
      {"a\r\n  --fml.mcVersion  \r\n 1.20.1 \r\n", "1.20.1"},
      {"--fml.mcVersion=1.20.1", "1.20.1"},
      {"--fml.mcVersion= 1.21 \n--fml.mcVersion\n1.20", "1.21"},
      {"--fml.mcVersion 1.20.1\n", std::nullopt},
      {"x\n--fml.mcVersion", std::nullopt},
      {"--fml.mcVersion\n--fml.mcVersion=1.19", "--fml.mcVersion=1.19"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scan_fml_mc_version(text), expected) << text;
}

TEST(ForgeTargetTest, RefusesAFolderBuiltForAnotherGameVersion) {
  tests::TempDir dir;
  // The folder is named for 1.20.1 while 1.20.4 is asked for below. A path built from the
  // configured pair, 1.20.4-47.2.0, would not exist, so the check has to find this file some other
  // way.
  dir.write("server/libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "--fml.mcVersion\n1.20.1\n");
  const auto forge = loader("forge", "47.2.0");
  auto refused = check_forge_target_version(dir / "server", "1.20.4", forge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Installed forge server targets Minecraft 1.20.1 but config.minecraftVersion is 1.20.4. Set "
            "'minecraftVersion' to 1.20.1 (or pick a 'modLoader.version' that matches 1.20.4).");
  EXPECT_TRUE(check_forge_target_version(dir / "server", "1.20.1", forge));
  // The Forge file is still there and still names 1.20.1, but another loader is not held to it.
  EXPECT_TRUE(check_forge_target_version(dir / "server", "1.20.4", loader("fabric")));
}

}  // namespace
}  // namespace dravik::server::installer
