// The world-seed reset against the fake game server: what goes, what stays,
// and the restart on the moved clock.
#include "server/web/controllers/world/world_reset.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
#include "tests/server/web/controllers/world/live_map_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ms = std::chrono::milliseconds;
namespace stdfs = std::filesystem;

void put_file(const stdfs::path& file, std::string_view text = "x") {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, so a test that expects no file has to check
// for existence separately.
std::string file_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorldResetTest : public LiveMapFixture {
 protected:
  void SetUp() override { start_live_map(); }

  // Worlds in both places, a renamed one when `renamed`, both caches.
  std::vector<stdfs::path> lay_out_worlds(const std::string& id, bool renamed = true) {
    const auto root = instance_dir(id);
    // The paths are returned so that tests can check them for being gone after a reset or still
    // there after a refusal. The custom folder counts as a world through the level-name; tests
    // that expect a wipe without that name pass false for renamed.
    std::vector<stdfs::path> wiped{root / "server/world/level.dat", root / "server/world/region/r.0.0.mca",
                                   root / "world/level.dat", root / ".cache/world-tiles/r.0.0.png",
                                   root / ".cache/world-tiles/s-1/r.0.0.png",
                                   root / ".cache/world-seeds/s-1/world/level.dat"};
    if (renamed) wiped.push_back(root / "server/custom/region/r.0.0.mca");
    for (const auto& file : wiped) put_file(file);
    return wiped;
  }
};

// The reply comes only after the server has stopped and the worlds are gone; the restart is left
// to the delayed calls. The reply says rebooting although the body did not ask for it, because the
// server was running. The default server/world goes along with the custom one.
TEST_F(WorldResetTest, ARunningServerIsStoppedWipedReseededAndRestarted) {
  const std::string id = placed_instance("Reseeded", {}, {{"level-name", "custom"}, {"level-seed", "old"}});
  boot(id);
  const auto wiped = lay_out_worlds(id);
  const auto kept = instance_dir(id) / "server/mods/kept.jar";
  put_file(kept);

  const auto reply = post_map(id, "reset-world-seed", json{{"seed", "  42 "}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.text,
            R"j({"message":"World wiped and reset with seed '42'.","ok":true,"rebooting":true,"seed":"42"})j");
  EXPECT_FALSE(state_.instances->is_instance_running(id));
  for (const auto& file : wiped) EXPECT_FALSE(stdfs::exists(file)) << file;
  EXPECT_FALSE(stdfs::exists(instance_dir(id) / ".cache/world-tiles"));
  EXPECT_FALSE(stdfs::exists(instance_dir(id) / ".cache/world-seeds"));
  EXPECT_TRUE(stdfs::exists(kept));
  const std::string properties = file_text(server_dir(id) / "server.properties");
  EXPECT_NE(properties.find("\nlevel-seed=42\n"), std::string::npos) << properties;
  EXPECT_EQ(properties.find("level-seed=old"), std::string::npos) << properties;
  EXPECT_NE(properties.find("level-name=custom\n"), std::string::npos);

  EXPECT_EQ(calls_->pending(), std::vector<Ms>{500ms});
  // The clock stops one millisecond short of the 500 ms delay and is then moved over it, which
  // shows that the restart waits for the whole delay.
  calls_->advance(499ms);
  EXPECT_FALSE(state_.instances->is_instance_running(id));
  calls_->advance(1ms);
  wait_for_view(id, [](const json& v) { return v.value("booted", false); });
}

// Rewriting turns CRLF into LF and gives both level-seed lines the new value, the one with spaces
// around the equals sign too. A file without such a line gets one at the end, after the newline
// missing from motd=hi is added. With no properties file, the seed does not create one.
TEST_F(WorldResetTest, AStoppedInstanceKeepsStoppedUnlessAskedToReboot) {
  const struct {
    json body;
    std::string properties;  // before; empty: no file
    std::string expected;    // after; empty: still no file
    bool rebooting;
  } cases[] = {
      {json{{"seed", ""}}, "a=1\r\nlevel-seed=1\r\n# c\r\nlevel-seed = 2\r\n", "a=1\nlevel-seed=\n# c\nlevel-seed=\n",
       false},
      {json{{"seed", "x y"}, {"reboot", false}}, "motd=hi", "motd=hi\nlevel-seed=x y\n", false},
      {json{{"seed", "9"}, {"reboot", true}}, "", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const std::string id = create_instance("Stopped " + std::to_string(++n));
    stdfs::create_directories(server_dir(id));
    if (!c.properties.empty()) put_file(server_dir(id) / "server.properties", c.properties);
    const auto wiped = lay_out_worlds(id, false);
    const auto reply = post_map(id, "reset-world-seed", c.body);
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body.at("rebooting"), c.rebooting);
    for (const auto& file : wiped) EXPECT_FALSE(stdfs::exists(file)) << file;
    if (c.expected.empty()) {
      EXPECT_FALSE(stdfs::exists(server_dir(id) / "server.properties"));
    } else {
      EXPECT_EQ(file_text(server_dir(id) / "server.properties"), c.expected);
    }
    EXPECT_EQ(calls_->pending().size(), c.rebooting ? 1U : 0U);
    // Moves past the restart delay so that no restart scheduled in one case is counted as pending
    // in the next.
    calls_->advance(1s);
  }
}

// From the server folder, ../x is the instance's own x, and a/b lies inside the server folder but
// is a path, not a plain name. Both are passed over while the request still succeeds. A linked
// world loses its link, and the folder it points to keeps its files.
TEST_F(WorldResetTest, NothingOutsideTheServerFolderIsRemoved) {
  const auto outside = dir_ / "outside";
  put_file(outside / "level.dat");
  put_file(outside / "keep/level.dat");
  const struct {
    const char* name;
    std::string level_name;
    std::string linked;  // a folder of the server that is a link out
  } cases[] = {
      {"a level-name leading up", "../x", ""},
      {"a level-name naming a path", "a/b", ""},
      {"a linked world", "world", "world"},
      {"a linked named world", "custom", "custom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = placed_instance("Confined " + std::to_string(++n), {}, {{"level-name", c.level_name}});
    const auto root = instance_dir(id);
    put_file(root / "x/level.dat");
    put_file(root / "server/a/b/level.dat");
    put_file(root / "server/mods/kept.jar");
    if (!c.linked.empty()) stdfs::create_directory_symlink(outside, root / "server" / c.linked);
    const auto reply = post_map(id, "reset-world-seed", json{{"seed", "1"}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_TRUE(stdfs::exists(root / "x/level.dat"));
    EXPECT_TRUE(stdfs::exists(root / "server/a/b/level.dat"));
    EXPECT_TRUE(stdfs::exists(root / "server/mods/kept.jar"));
    EXPECT_TRUE(stdfs::exists(outside / "level.dat"));
    EXPECT_TRUE(stdfs::exists(outside / "keep/level.dat"));
    if (!c.linked.empty()) {
      // symlink_status looks at the link itself, where a plain exists would follow it to the
      // target.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "server" / c.linked))) << "the link itself goes";
    }
  }
}

// One layout serves all four requests: the files are checked once, after the last refusal, so a
// removal by any of them would show. An empty expected text means that only the status is
// compared.
TEST_F(WorldResetTest, RefusedRequestsRemoveNothing) {
  const std::string id = create_instance("Refused");
  const auto wiped = lay_out_worlds(id);
  const struct {
    std::string id;
    json body;
    int status;
    std::string text;
  } cases[] = {
      {"0000beef", json{{"seed", "1"}}, 404, "Instance not found: 0000beef"},
      {id, json{{"seed", "a\nb"}}, 400, "Property values must not contain line breaks."},
      {id, json{{"reboot", true}}, 422, ""},
  };
  for (const auto& c : cases) {
    const auto reply = post_map(c.id, "reset-world-seed", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text, c.text);
    }
  }
  // A mark for another operation on the same instance makes the reset answer 409. The mark is
  // released by hand once the reply is in.
  auto mark = state_.instances->mark_operation(id, server::instance::OperationKind::backup);
  ASSERT_TRUE(mark);
  const auto busy = post_map(id, "reset-world-seed", json{{"seed", "1"}});
  EXPECT_EQ(busy.status, 409) << busy.text;
  mark->release();
  for (const auto& file : wiped) EXPECT_TRUE(stdfs::exists(file)) << file;
  EXPECT_TRUE(calls_->pending().empty());
}

// Shows the order of the reset: the world goes before the tile cache, the new seed and the
// restart. When that removal fails, the later steps are left undone, and the operation mark is
// still given back.
TEST_F(WorldResetTest, AFailedRemovalStopsBeforeTheSeedAndTheRestart) {
  const std::string id = create_instance("Stuck");
  put_file(server_dir(id) / "server.properties", "level-seed=old\n");
  lay_out_worlds(id, false);
  // An immutable file cannot be unlinked even by root, so the removal fails for real. The file
  // must exist before the flag can be set on it.
  ImmutableFile stuck(server_dir(id) / "world/level.dat");
  if (!stuck.held()) GTEST_SKIP() << "the immutable flag needs root on a file system that has it";
  const auto reply = post_map(id, "reset-world-seed", json{{"seed", "new"}, {"reboot", true}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.text.starts_with("Could not remove " + (server_dir(id) / "world").string() + ": ")) << reply.text;
  EXPECT_EQ(file_text(server_dir(id) / "server.properties"), "level-seed=old\n");
  EXPECT_TRUE(stdfs::exists(instance_dir(id) / ".cache/world-tiles/r.0.0.png")) << "nothing after the failure goes";
  EXPECT_TRUE(calls_->pending().empty());
  EXPECT_FALSE(state_.instances->operation(id).has_value());
}

// An operator's folder mounted in the world would be emptied around: the
// reset is refused by name before anything goes, and goes through once the
// mount is gone.
TEST_F(WorldResetTest, AMountPointInTheWorldRefusesTheResetBeforeAnythingGoes) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  const std::string id = create_instance("Mounted");
  put_file(server_dir(id) / "server.properties", "level-seed=old\n");
  const auto wiped = lay_out_worlds(id, false);
  const auto operator_folder = instance_dir(id).parent_path().parent_path() / "regions";
  for (int i = 0; i < 3; ++i) put_file(operator_folder / ("r.0." + std::to_string(i) + ".mca"), "the operator's");
  const auto regions = snapshot_tree(operator_folder);
  // Held in an optional so that the test can unmount halfway, by resetting it, and then try the
  // world reset again.
  std::optional<ScopedMount> mounted;
  {
    auto mounting = ScopedMount::bind(operator_folder, server_dir(id) / "world/region");
    ASSERT_TRUE(mounting) << mounting.error();
    mounted.emplace(std::move(*mounting));
  }

  const auto reply = post_map(id, "reset-world-seed", json{{"seed", "new"}, {"reboot", true}});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.text, "The world of instance 'Mounted' cannot be reset: world/region in its server folder is a mount "
                        "point; unmount it first");
  EXPECT_EQ(snapshot_tree(server_dir(id) / "world/region"), regions);
  EXPECT_EQ(file_text(server_dir(id) / "world/level.dat"), "x");
  for (const auto& file : wiped) {
    // The mount hides the laid-out region file, and the operator's own r.0.0.mca answers at the
    // same path, so a check here would pass whatever happened to the hidden file.
    if (file.parent_path().filename() == "region") continue;  // under the mount
    EXPECT_TRUE(stdfs::exists(file)) << file;
  }
  EXPECT_EQ(file_text(server_dir(id) / "server.properties"), "level-seed=old\n");
  EXPECT_TRUE(calls_->pending().empty());
  EXPECT_FALSE(state_.instances->operation(id).has_value());

  mounted.reset();
  const auto done = post_map(id, "reset-world-seed", json{{"seed", "new"}});
  EXPECT_EQ(done.status, 200) << done.text;
  // Once unmounted, the world goes whole, with the region folder that served as the mount point;
  // the operator's folder keeps its content.
  EXPECT_FALSE(stdfs::exists(server_dir(id) / "world"));
  EXPECT_EQ(snapshot_tree(operator_folder), regions);
}

// SIGTERM as the forced kill, and a server that ignores both it and "stop".
class SurvivingResetTest : public WorldResetTest {
 protected:
  void SetUp() override {
    start_live_map(use_outlivable_kill);
  }

  void TearDown() override {
    // SIGKILL cannot be ignored, so it ends the server that outlived the other signals. The guard
    // matters: kill with -1 would signal every process the test is allowed to signal, and with 0
    // its own process group.
    if (survivor_ > 0) ::kill(survivor_, SIGKILL);
    WorldResetTest::TearDown();
  }

  int survivor_ = -1;
};

// Neither the console stop nor the forced kill ends this server, so the reset gives up with 409
// before it touches the worlds, the properties or the restart. A server still running on a wiped
// folder could write parts of the old world back.
TEST_F(SurvivingResetTest, AServerThatOutlivesTheStopKeepsItsWorld) {
  fake_server::Modes modes;
  modes.ignore_stop = true;
  modes.ignore_sigterm = true;
  const std::string id = placed_instance("Survivor", modes, {{"level-seed", "old"}});
  boot(id);
  const auto manager = state_.instances->get_process(id);
  ASSERT_TRUE(manager);
  {
    // The pid is read under the state's mutex, and the block lets the lock go before the reset
    // request is made.
    std::lock_guard lock(manager->state()->mutex);
    survivor_ = manager->state()->state.pid;
  }
  const auto wiped = lay_out_worlds(id);
  const std::string before = file_text(server_dir(id) / "server.properties");

  const auto reply = post_map(id, "reset-world-seed", json{{"seed", "new"}, {"reboot", true}});
  EXPECT_EQ(reply.status, 409) << reply.text;
  EXPECT_EQ(reply.text, "Server did not stop; world not wiped");
  for (const auto& file : wiped) EXPECT_TRUE(stdfs::exists(file)) << file;
  EXPECT_EQ(file_text(server_dir(id) / "server.properties"), before);
  EXPECT_TRUE(calls_->pending().empty());
  EXPECT_FALSE(state_.instances->operation(id).has_value()) << "the mark is given back";
}

}  // namespace
}  // namespace dravik::tests
