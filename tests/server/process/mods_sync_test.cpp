/*
 * Runs sync_server_mods on real folders and looks at what is left in the target. A sync mirrors
 * the source's files into the server's mods folder: names that are gone from the source or listed
 * as client-only are removed, changed files are copied, and the number of mirrored mods is
 * returned. Several tests plant symbolic links where the sync deletes or writes, and check that
 * the files behind them keep their content. read_client_only_mods, which makes the list of names
 * to leave out from a manifest, is tested at the end.
 */
#include "server/process/mods_sync.hpp"

#include "core/export/bom_writer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

// Lists files, folders and links alike by name. The set makes the comparison independent of
// directory order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class ModsSyncTest : public ::testing::Test {
 protected:
  // Neither folder exists until a test writes into it, and some tests rely on the source being
  // absent.
  fs::path source() const { return dir_ / "mods"; }
  fs::path target() const { return dir_ / "server" / "mods"; }

  TempDir dir_;
};

TEST_F(ModsSyncTest, MirrorsTheSourceWithoutClientOnlyMods) {
  LogCapture logs;
  dir_.write("mods/a.jar", "aaa");
  dir_.write("mods/b.jar", "bbb");
  dir_.write("mods/c.jar", "ccc");
  dir_.write("server/mods/b.jar", "old copy");
  dir_.write("server/mods/stale.jar", "gone");
  dir_.write("server/mods/config/keep.toml", "sub-folders are not touched");

  // b.jar is in the source and the target, so it must be removed from the one and not copied from
  // the other. absent.jar exists nowhere and must do no harm. That leaves a.jar and c.jar, hence
  // the count of 2.
  auto synced = server::process::sync_server_mods(source(), target(), {"b.jar", "absent.jar"});
  ASSERT_TRUE(synced);
  EXPECT_EQ(*synced, 2u);
  EXPECT_EQ(names_in(target()), (std::set<std::string>{"a.jar", "c.jar", "config"}));
  EXPECT_EQ(read_file(target() / "a.jar"), "aaa");
  EXPECT_NE(logs.lines().find("Purging stale/client-only server mod file b.jar"), std::string::npos);
  EXPECT_NE(logs.lines().find("Synced mod file a.jar to server mods directory"), std::string::npos);
}

TEST_F(ModsSyncTest, CopiesAgainWhenOnlyTheModificationTimeDiffers) {
  dir_.write("mods/a.jar", "new");
  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  // The copy takes over the source's time. Without that, the next sync would see a difference and
  // copy each file again.
  EXPECT_EQ(fs::last_write_time(target() / "a.jar"), fs::last_write_time(source() / "a.jar"));

  // Same length, other content, but the same time: counts as current.
  dir_.write("server/mods/a.jar", "old");
  // Writing "old" gave the file a new time, so it is set back by hand. Size and time now match,
  // and the sync does not look at the content.
  fs::last_write_time(target() / "a.jar", fs::last_write_time(source() / "a.jar"));
  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  EXPECT_EQ(read_file(target() / "a.jar"), "old");

  // Same length, another time: copied.
  fs::last_write_time(target() / "a.jar", fs::last_write_time(source() / "a.jar") - std::chrono::hours(1));
  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  // One hour of difference is enough although the copy is older and has the same size.
  EXPECT_EQ(read_file(target() / "a.jar"), "new");
}

TEST_F(ModsSyncTest, ReplacesAPlantedLinkWithoutWritingThroughIt) {
  dir_.write("mods/a.jar", "mod");
  const auto victim = dir_.write("victim.txt", "precious");
  fs::create_directories(target());
  // The link has the name of a wanted mod, so the purge by name would keep it. Opening that path
  // for writing would overwrite victim.txt; the link has to be replaced instead.
  fs::create_symlink(victim, target() / "a.jar");

  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target() / "a.jar"));
  EXPECT_EQ(read_file(target() / "a.jar"), "mod");
}

// The game server may turn its mods folder into a link to anywhere; the purge
// would delete that folder's files. The link itself goes, a real folder takes
// its place, and nothing it pointed at is touched.
TEST_F(ModsSyncTest, ALinkedTargetIsReplacedByARealFolderAndWhatItPointedAtIsKept) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> link_to;  // the link's text, given the sentinel folder
  };
  const std::vector<Case> cases = {
      {"sentinel_folder", [](const fs::path& sentinel) { return sentinel; }},
      {"up_to_the_data_folder", [](const fs::path&) { return fs::path("../../.."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that what one case leaves behind cannot help or spoil the
    // next.
    TempDir top;
    const fs::path data = top / "data";
    const fs::path instance = data / "instances" / "abcd1234";
    const auto sentinel = top.write("sentinel/users.json", "precious");
    // "../../.." from the server folder is the data folder.
    top.write("data/jwt-secret.key", "secret");
    top.write("data/instances/abcd1234/mods/a.jar", "mod");
    fs::create_directories(instance / "server");
    // The text is stored in the link as it stands. A relative text is resolved from the folder
    // that holds the link, here "server", and not from the working directory.
    fs::create_symlink(c.link_to(top / "sentinel"), instance / "server" / "mods");

    auto synced = server::process::sync_server_mods(instance / "mods", instance / "server" / "mods", {});
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(*synced, 1u);
    EXPECT_EQ(read_file(sentinel), "precious");
    EXPECT_EQ(read_file(data / "jwt-secret.key"), "secret");
    // symlink_status does not follow links, so a link left in place would show up as a link, even
    // if it led to a folder.
    const auto status = fs::symlink_status(instance / "server" / "mods");
    EXPECT_EQ(status.type(), fs::file_type::directory);
    EXPECT_EQ(names_in(instance / "server" / "mods"), std::set<std::string>{"a.jar"});
  }
}

// A link planted inside the mods folder would load a mod from anywhere: the
// link itself goes, what it leads to stays.
TEST_F(ModsSyncTest, LinksInsideTheTargetArePurgedWithoutTouchingTheirTargets) {
  // No source folder is made in this test, so nothing is wanted in the target and both links have
  // to go.
  const auto outside_file = dir_.write("outside/evil.jar", "outside jar");
  fs::create_directories(dir_ / "outside/folder");
  fs::create_directories(target());
  fs::create_symlink(outside_file, target() / "evil.jar");
  // A real sub-folder in the target is left alone, but a link to a folder is not: it is removed
  // like a stale file.
  fs::create_directory_symlink(dir_ / "outside/folder", target() / "folder-link");
  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  EXPECT_TRUE(names_in(target()).empty());
  EXPECT_EQ(read_file(outside_file), "outside jar");
  EXPECT_TRUE(fs::is_directory(dir_ / "outside/folder"));
}

TEST_F(ModsSyncTest, ATargetThatIsAFileIsRefusedAndLeftAlone) {
  dir_.write("mods/a.jar", "mod");
  dir_.write("server/mods", "not a folder");
  auto synced = server::process::sync_server_mods(source(), target(), {});
  ASSERT_FALSE(synced);
  // A link in this place is replaced, but a plain file is not: the sync stops with an error before
  // it changes anything.
  EXPECT_EQ(synced.error(), std::errc::not_a_directory);
  EXPECT_EQ(read_file(target()), "not a folder");
}

// Only the read, write and execute bits: a set-user-ID, set-group-ID or
// sticky bit never reaches the copy the panel's user owns.
TEST_F(ModsSyncTest, KeepsTheSourcePermissionBits) {
  const struct {
    const char* name;
    mode_t planted;
    mode_t copied;
  } cases[] = {{"a.jar", 0640, 0640}, {"suid.jar", 04755, 0755}, {"sgid.jar", 02750, 0750}, {"both.jar", 06777, 0777}};
  for (const auto& c : cases) {
    dir_.write(std::string("mods/") + c.name, "mod");
    // Set with chmod after writing, because the mode of a newly created file is narrowed by the
    // umask.
    ASSERT_EQ(::chmod((source() / c.name).c_str(), c.planted), 0) << c.name;
  }
  ASSERT_TRUE(server::process::sync_server_mods(source(), target(), {}));
  for (const auto& c : cases) {
    struct stat info {};
    ASSERT_EQ(::stat((target() / c.name).c_str(), &info), 0) << c.name;
    // The mask 07777 keeps the three special bits in the comparison, so 06777 has to arrive as
    // exactly 0777. A mode given only at creation would not be enough: under a umask of 022 it
    // would come out as 0755.
    EXPECT_EQ(info.st_mode & 07777, c.copied) << c.name;
  }
}

TEST_F(ModsSyncTest, AMissingSourceEmptiesTheTarget) {
  dir_.write("server/mods/left.jar", "x");
  // A missing source counts as an empty one, not as an error: the target is emptied and the count
  // is 0.
  auto synced = server::process::sync_server_mods(source(), target(), {});
  ASSERT_TRUE(synced);
  EXPECT_EQ(*synced, 0u);
  EXPECT_TRUE(names_in(target()).empty());

  // Here the target and its parent are missing too, and the sync creates both.
  auto created = server::process::sync_server_mods(source(), dir_ / "fresh" / "mods", {});
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(dir_ / "fresh" / "mods"));
}

TEST(ReadClientOnlyModsTest, NamesTheClientSideModsOfAReadableManifest) {
  TempDir dir;
  core::export_::BillOfMaterials manifest;
  // Only a mod marked as client may be named; one for both sides is needed on the server as well.
  for (auto [name, side] : {std::pair{"a.jar", core::export_::ModSide::client},
                            std::pair{"b.jar", core::export_::ModSide::both},
                            std::pair{"c.jar", core::export_::ModSide::server}}) {
    core::export_::ModEntry mod;
    mod.filename = name;
    mod.side = side;
    manifest.mods.push_back(mod);
  }
  const auto bom = dir.write("bom.json", core::export_::write_bom_pretty(manifest));
  EXPECT_EQ(server::process::read_client_only_mods(bom), server::process::ClientOnlyMods{"a.jar"});

  // A missing or unreadable manifest gives an empty set, so a sync that uses it leaves no mod out.
  EXPECT_TRUE(server::process::read_client_only_mods(dir / "missing.json").empty());
  EXPECT_TRUE(server::process::read_client_only_mods(dir.write("broken.json", "{")).empty());
  // The link leads to the valid manifest that named a.jar above, so an empty answer can only come
  // from refusing the link.
  std::filesystem::create_symlink(bom, dir / "link.json");
  EXPECT_TRUE(server::process::read_client_only_mods(dir / "link.json").empty()) << "a link is not read through";
}

}  // namespace
}  // namespace dravik::tests
