// The engine's server.properties: its settings as the game reads them, the
// instance's port put back, and the live file kept and restored around a run.

#include "server/services/preview/engine_properties.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/model/java_properties.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/services/preview/engine_test_support.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using tests::TempDir;
using tests::engine::entry_exists;
using tests::engine::Sentinel;
using tests::engine::snapshot_tree;

constexpr std::uint16_t kPort = 41234;

// The settings after the port and address, in the order they are appended. The last line has no
// line end, and neither has a file that ends with this block.
constexpr std::string_view kSettingsAfterAddress =
    "online-mode=false\nlevel-name=world\nsync-chunk-writes=false\npause-when-empty-seconds=-1\nview-distance=4\n"
    "simulation-distance=3\ndifficulty=peaceful\nspawn-monsters=false\nspawn-animals=false\nspawn-npcs=false\n"
    "generate-structures=true\nmax-players=0\nenable-query=false\nenable-rcon=false\nenable-status=false\n"
    "broadcast-rcon-to-ops=false\nbroadcast-console-to-ops=false\nspawn-protection=0";

std::string engine_block(std::uint16_t port) {
  return "server-port=" + std::to_string(port) + "\nserver-ip=127.0.0.1\n" + std::string(kSettingsAfterAddress);
}

// Reads a file through the properties parser. When that fails the test is marked as failed and
// empty properties come back, since an absent value must not be read.
core::model::JavaProperties game_view(const stdfs::path& path) {
  auto loaded = core::model::load_java_properties(tests::read_file(path));
  EXPECT_TRUE(loaded.has_value());
  return loaded.value_or(core::model::JavaProperties{});
}

TEST(WriteEngineProperties, MissingFileGetsTheSeedThenEverySetting) {
  TempDir dir;
  process::PropertiesLocks locks;
  ASSERT_TRUE(write_engine_properties(locks, dir / "server.properties", " 7 ", kPort));
  const auto text = tests::read_file(dir / "server.properties");
  // The seed is trimmed from " 7 " to 7 and goes ahead of the port, and the file ends without a
  // line end.
  EXPECT_EQ(text, "level-seed=7\n" + engine_block(kPort));
  // One more line than there are line ends: the seed, the port, the address and 18 further
  // settings make 21.
  EXPECT_EQ(tests::count_of(text, "\n") + 1, 21U);
}

TEST(WriteEngineProperties, BlankSeedKeepsTheFileSeedAndItsOtherLines) {
  TempDir dir;
  process::PropertiesLocks locks;
  const auto path = dir.write("server.properties", "# made by hand\nmotd = Hello\nlevel-seed=42\n");
  // A seed of blanks trims to nothing and counts as no seed asked, so level-seed=42 stays.
  ASSERT_TRUE(write_engine_properties(locks, path, "  ", kPort));
  // None of the engine's keys is in the file yet, so the block follows the last line and the
  // comment and "motd = Hello" keep their form.
  EXPECT_EQ(tests::read_file(path), "# made by hand\nmotd = Hello\nlevel-seed=42\n" + engine_block(kPort));
}

// Whatever spelling the file uses, the game reads the engine's port, the
// loopback address, the asked seed and the engine's settings.
TEST(WriteEngineProperties, TheGameReadsTheEngineValues) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view seed;
    std::string_view expected_seed;  // what the game reads
  };
  // A backslash at a line's end joins the next line to the value: in "motd=a\", then
  // "level-seed=5", the seed line belongs to motd, and level-seed:6 is the real setting. In the
  // file that ends with such a backslash, a line simply appended would vanish into motd. For
  // "a=b:c" only the first separator after the key may split the line.
  const Case cases[] = {
      {"later duplicates win", "online-mode=true\nlevel-seed=1\nonline-mode=true\nlevel-seed=2\n", "9", "9"},
      {"colon and blank separators", "server-port:25565\nserver-ip 0.0.0.0\nlevel-seed:3\n", "9", "9"},
      {"escaped key", "server\\-port=25565\nlevel\\-seed=4\n", "9", "9"},
      {"continued line hides a seed line", "motd=a\\\nlevel-seed=5\nlevel-seed:6\n", "9", "9"},
      {"file ends continuing", "motd=a\\", "9", "9"},
      {"carriage returns", "level-seed=1\rserver-port=1\r\nserver-ip=1.2.3.4\r", "9", "9"},
      {"no seed asked keeps the file's", "level-seed=77\n", "", "77"},
      {"seed with separators", "", "a=b:c", "a=b:c"},
      {"empty file", "", "12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    process::PropertiesLocks locks;
    const auto path = dir.write("server.properties", c.text);
    ASSERT_TRUE(write_engine_properties(locks, path, c.seed, kPort));
    // A check of the text would not do, as a correct-looking line can be overruled by a later
    // duplicate or swallowed by a continued one. The parser settles which value counts.
    const auto view = game_view(path);
    EXPECT_EQ(view.at("server-port"), std::to_string(kPort));
    EXPECT_EQ(view.at("server-ip"), "127.0.0.1");
    EXPECT_EQ(view.at("level-seed"), c.expected_seed);
    EXPECT_EQ(view.at("online-mode"), "false");
    EXPECT_EQ(view.at("enable-rcon"), "false");
  }
}

TEST(WriteEngineProperties, SetsOtherSettingsAtTheirLastOccurrence) {
  TempDir dir;
  process::PropertiesLocks locks;
  const auto path = dir.write("server.properties", "view-distance=10\nmotd=x\nview-distance=12\n");
  ASSERT_TRUE(write_engine_properties(locks, path, "", kPort));
  // The later of two lines wins when the file is read, so the second changes from 12 to 4 while
  // the first keeps 10. Settings the file lacks come after its last line, starting with the port.
  EXPECT_TRUE(tests::read_file(path).starts_with("view-distance=10\nmotd=x\nview-distance=4\nserver-port="));
}

// Nothing is written and the sentence says why; the file keeps its bytes.
TEST(WriteEngineProperties, RefusesAndLeavesTheFile) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view seed;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"not UTF-8", "motd=caf\xE9\nlevel-seed=1\n", "5", "not UTF-8"},
      {"malformed escape", "motd=\\u12\n", "5", "malformed"},
      {"seed with a line break", "motd=x\n", "1\n2", "line breaks"},
      {"seed ending in a backslash", "motd=x\n", "1\\", "backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    process::PropertiesLocks locks;
    const auto path = dir.write("server.properties", c.text);
    const auto written = write_engine_properties(locks, path, c.seed, kPort);
    ASSERT_FALSE(written);
    EXPECT_TRUE(tests::contains(written.error(), c.message_part)) << written.error();
    // Compared as bytes, so a file that was rewritten in another form, or cut short before the
    // refusal, fails as well.
    EXPECT_EQ(tests::read_file(path), c.text);
  }
}

TEST(WriteEngineProperties, NeverWritesThroughALink) {
  TempDir dir;
  Sentinel outside;
  process::PropertiesLocks locks;
  stdfs::create_symlink(outside.path() / "server.properties", dir / "server.properties");
  // Both writers are tried on the same link: each has to refuse it, and the file it points to must
  // stay as it was.
  EXPECT_FALSE(write_engine_properties(locks, dir / "server.properties", "1", kPort));
  EXPECT_FALSE(restore_server_port(locks, dir / "server.properties", 25565));
  EXPECT_TRUE(outside.unchanged());
}

TEST(WriteEngineProperties, WaitsForTheFolderLockAndGivesUp) {
  TempDir dir;
  // A short waiting limit, as both calls below have to run into it before the test can go on.
  process::PropertiesLocks locks(std::chrono::milliseconds(20));
  const auto path = dir.write("server.properties", "motd=x\n");
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    // The lock is taken for the folder, while the calls below are given the path of the file in
    // it. They must arrive at the same lock to be held up.
    auto lock = locks.lock(dir.path());
    held.set_value();
    // The lock is a local variable, so it is held until this wait ends and the lambda returns.
    release.get_future().wait();
  });
  // Waits until the other thread has the lock. Without this the write could come first and
  // succeed.
  held.get_future().wait();
  const auto written = write_engine_properties(locks, path, "1", kPort);
  const auto restored = restore_server_port(locks, path, 25565);
  // The thread is released and joined before anything is asserted. A failed ASSERT leaves the
  // function, and destroying a thread that is still joinable ends the whole program.
  release.set_value();
  holder.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), process::kPropertiesBusyMessage);
  EXPECT_FALSE(restored);
  EXPECT_EQ(tests::read_file(path), "motd=x\n");
}

TEST(RestoreServerPort, RewritesOnlyServerPortLines) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  // Lines are matched from their first character: " server-port=1" is kept and a new line is
  // appended, which wins because it comes later. The result uses plain line feeds and ends with
  // one, so "motd=x" loses its carriage return.
  const Case cases[] = {
      {"two lines both replaced", "server-port=1\nmotd=x\r\nserver-port=2", "server-port=25565\nmotd=x\nserver-port=25565\n"},
      {"none appended", "# c\n\nmotd=x\n", "# c\n\nmotd=x\nserver-port=25565\n"},
      {"empty file", "", "server-port=25565\n"},
      {"indented line kept", " server-port=1\n", " server-port=1\nserver-port=25565\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    process::PropertiesLocks locks;
    const auto path = dir.write("server.properties", c.text);
    ASSERT_TRUE(restore_server_port(locks, path, 25565));
    EXPECT_EQ(tests::read_file(path), c.expected);
  }
}

TEST(RestoreServerPort, MissingFileStaysMissingAndNonUtf8IsRefused) {
  TempDir dir;
  process::PropertiesLocks locks;
  // A missing file counts as success, and no file is made just to hold the port.
  ASSERT_TRUE(restore_server_port(locks, dir / "server.properties", 25565));
  EXPECT_FALSE(entry_exists(dir / "server.properties"));
  const auto path = dir.write("server.properties", "motd=\xFF\nserver-port=1\n");
  const auto restored = restore_server_port(locks, path, 25565);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(tests::contains(restored.error(), "not UTF-8"));
  EXPECT_EQ(tests::read_file(path), "motd=\xFF\nserver-port=1\n");
}

// An instance whose live server.properties the engine rewrites for one run.
struct LiveInstance {
  TempDir instances;
  stdfs::path instance = instances / "alpha";
  stdfs::path root = instance / "server";
  // Built from root, which is built from instance and instances, so the members must stay in this
  // order.
  stdfs::path properties = root / "server.properties";
  process::PropertiesLocks locks;

  // Makes the server folder but no server.properties, so a test that does not call write() starts
  // with the file missing.
  LiveInstance() { stdfs::create_directories(root); }
  void write(std::string_view text) const { instances.write("alpha/server/server.properties", text); }
  std::string read() const { return tests::read_file(properties); }
  // The record lies in the instance's .cache and not next to the live file, even when the server
  // has a folder of its own.
  bool has_record() const { return entry_exists(instance / ".cache" / "live-properties.stash"); }
  // The order matters: the stash has to take the file before the engine settings go in, or the
  // record would hold those settings. A failed ASSERT in here leaves only this helper, not the
  // test that called it.
  void run_engine(std::string_view seed) {
    ASSERT_TRUE(stash_live_properties(locks, instance, root, seed));
    ASSERT_TRUE(write_engine_properties(locks, properties, seed, kPort));
  }
};

TEST(LiveProperties, RestoredByteForByteButTheAskedSeed) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string_view seed;
    std::string_view after;
  };
  // The asked seed replaces the last level-seed line, even one written " level-seed = 2 ", and
  // takes over its line end. The earlier level-seed=1 stays. With no such line the seed is
  // appended, and a file without a final line end still has none afterwards.
  const Case cases[] = {
      {"no seed asked", "# hand\r\nmotd = Hi \r\nserver-port=25570\r\n\r\nlevel-seed=1", "",
       "# hand\r\nmotd = Hi \r\nserver-port=25570\r\n\r\nlevel-seed=1"},
      {"seed replaces the last level-seed line", "level-seed=1\r\nmotd=x\r\n level-seed = 2 \r\nend=1",
       " abc ", "level-seed=1\r\nmotd=x\r\nlevel-seed=abc\r\nend=1"},
      {"seed appended with a line end", "motd=x\n", "abc", "motd=x\nlevel-seed=abc\n"},
      {"seed appended to a file without a final line end", "motd=x", "abc", "motd=x\nlevel-seed=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveInstance live;
    live.write(c.before);
    live.run_engine(c.seed);
    // Makes sure the run did change the file, as otherwise the restore below would prove nothing.
    EXPECT_NE(live.read(), c.before);
    EXPECT_TRUE(live.has_record());
    ASSERT_TRUE(restore_live_properties(live.locks, live.instance));
    EXPECT_EQ(live.read(), c.after);
    // A successful restore removes the record, so a later call cannot put the same old content
    // back over newer changes.
    EXPECT_FALSE(live.has_record());
  }
}

TEST(LiveProperties, AMissingFileGoesAwayAgainOrHoldsOnlyTheSeed) {
  LiveInstance unseeded;
  // There is no file at this point, and the stash must succeed all the same. The record has to
  // keep the fact that the file was missing, because restoring then means deleting it.
  unseeded.run_engine("");
  ASSERT_TRUE(entry_exists(unseeded.properties));
  ASSERT_TRUE(restore_live_properties(unseeded.locks, unseeded.instance));
  EXPECT_FALSE(entry_exists(unseeded.properties));

  LiveInstance seeded;
  seeded.run_engine("42");
  ASSERT_TRUE(restore_live_properties(seeded.locks, seeded.instance));
  // The asked seed outlives the run, so the file is not removed here but left with this single
  // line.
  EXPECT_EQ(seeded.read(), "level-seed=42\n");
}

TEST(LiveProperties, NonUtf8FileIsRefusedAndComesBackUntouched) {
  LiveInstance live;
  // C3 opens a two-byte UTF-8 sequence, and 28 cannot continue one.
  const std::string bytes = "motd=\xC3\x28\nlevel-seed=1\n";
  live.write(bytes);
  // The stash accepts bytes that the write then refuses, so the record exists although the engine
  // never got its settings in.
  ASSERT_TRUE(stash_live_properties(live.locks, live.instance, live.root, "5"));
  EXPECT_FALSE(write_engine_properties(live.locks, live.properties, "5", kPort));
  EXPECT_EQ(live.read(), bytes);
  ASSERT_TRUE(restore_live_properties(live.locks, live.instance));
  // The bytes come back without the asked seed: level-seed=1 stays and 5 is not put in.
  EXPECT_EQ(live.read(), bytes);
}

TEST(LiveProperties, ASecondStashKeepsTheFirstRecord) {
  LiveInstance live;
  live.write("motd=original\n");
  live.run_engine("");
  // A second run before any restore: the file now holds engine settings.
  live.run_engine("");
  // Had the second stash replaced the record, this would bring back the engine's settings and the
  // original would be lost.
  ASSERT_TRUE(restore_live_properties(live.locks, live.instance));
  EXPECT_EQ(live.read(), "motd=original\n");
}

TEST(LiveProperties, InstanceFolderAsServerRoot) {
  TempDir instances;
  const auto instance = instances / "solo";
  instances.write("solo/server.properties", "motd=solo\n");
  process::PropertiesLocks locks;
  // The server root and the instance are the same folder here, which has to pass as a root inside
  // the instance.
  ASSERT_TRUE(stash_live_properties(locks, instance, instance, ""));
  ASSERT_TRUE(write_engine_properties(locks, instance / "server.properties", "", kPort));
  // Restoring is told the instance but not the server root, so where the file belongs has to come
  // out of the record.
  ASSERT_TRUE(restore_live_properties(locks, instance));
  EXPECT_EQ(tests::read_file(instance / "server.properties"), "motd=solo\n");
}

TEST(LiveProperties, NothingToRestoreWithoutARecord) {
  LiveInstance live;
  live.write("motd=x\n");
  // Without a record there is nothing to undo: the call succeeds and leaves the file alone.
  ASSERT_TRUE(restore_live_properties(live.locks, live.instance));
  EXPECT_EQ(live.read(), "motd=x\n");
}

TEST(LiveProperties, StartUpRestoresEveryInstanceAndFollowsNoLink) {
  TempDir instances;
  Sentinel outside;
  process::PropertiesLocks locks;
  instances.write("a/server/server.properties", "motd=a\n");
  instances.write("b/server.properties", "motd=b\n");
  // This instance is not stashed, so going over the folders must leave its file as it is.
  instances.write("c/server.properties", "motd=c\n");
  ASSERT_TRUE(stash_live_properties(locks, instances / "a", instances / "a" / "server", "s1"));
  ASSERT_TRUE(write_engine_properties(locks, instances / "a" / "server" / "server.properties", "s1", kPort));
  ASSERT_TRUE(stash_live_properties(locks, instances / "b", instances / "b", ""));
  ASSERT_TRUE(write_engine_properties(locks, instances / "b" / "server.properties", "", kPort));
  // An instance folder that is a link to a folder holding a record of its own.
  stdfs::create_directories(outside.path() / ".cache");
  // The record is made by a real stash in a scratch folder and then copied over. It is well
  // formed, so a restore that followed the link would act on it.
  tests::TempDir scratch;
  scratch.write("x/server.properties", "motd=x\n");
  ASSERT_TRUE(stash_live_properties(locks, scratch / "x", scratch / "x", ""));
  stdfs::copy_file(scratch / "x" / ".cache" / "live-properties.stash", outside.path() / ".cache" / "live-properties.stash");
  // Taken after the record was added, so the comparison at the end covers the record too: removing
  // it would count as a change.
  const auto outside_before = snapshot_tree(outside.path());
  stdfs::create_directory_symlink(outside.path(), instances / "linked");

  // Gets the folder that holds the instances and has to find by itself which of them have a
  // record.
  restore_stashed_properties(locks, instances.path());

  // The file had no level-seed line, so the asked seed is added after motd. Instance b asked for
  // none and gets its old text back.
  EXPECT_EQ(tests::read_file(instances / "a" / "server" / "server.properties"), "motd=a\nlevel-seed=s1\n");
  EXPECT_EQ(tests::read_file(instances / "b" / "server.properties"), "motd=b\n");
  EXPECT_EQ(tests::read_file(instances / "c" / "server.properties"), "motd=c\n");
  EXPECT_FALSE(entry_exists(instances / "a" / ".cache" / "live-properties.stash"));
  EXPECT_EQ(snapshot_tree(outside.path()), outside_before);
}

TEST(LiveProperties, HostileCacheAndRecordsLeaveEverythingInPlace) {
  {
    SCOPED_TRACE(".cache is a link out of the instance");
    LiveInstance live;
    Sentinel outside;
    live.write("motd=x\n");
    // The record would be written below .cache, so following this link would put it into the
    // outside folder. The stash has to fail instead.
    stdfs::create_directory_symlink(outside.path(), live.instance / ".cache");
    EXPECT_FALSE(stash_live_properties(live.locks, live.instance, live.root, ""));
    EXPECT_TRUE(outside.unchanged());
  }
  {
    SCOPED_TRACE("the live file is a link");
    LiveInstance live;
    Sentinel outside;
    stdfs::create_symlink(outside.path() / "server.properties", live.properties);
    // Refused as well: going through the link would take a file outside the instance for the live
    // one.
    EXPECT_FALSE(stash_live_properties(live.locks, live.instance, live.root, ""));
    EXPECT_TRUE(outside.unchanged());
  }
  {
    SCOPED_TRACE("a damaged record is kept and nothing is restored");
    LiveInstance live;
    live.write("motd=x\n");
    // The first line looks like a record's, but the root climbs out of the instance and nothing
    // follows it. Restoring must not act on such a path.
    live.instances.write("alpha/.cache/live-properties.stash", "dravik live server.properties 1\nroot=../..\n");
    const auto restored = restore_live_properties(live.locks, live.instance);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(tests::contains(restored.error(), "damaged"));
    EXPECT_EQ(live.read(), "motd=x\n");
    // The record is still there after the failure, so a refused restore does not throw away what
    // was kept.
    EXPECT_TRUE(live.has_record());
  }
  {
    SCOPED_TRACE("a server root outside the instance");
    LiveInstance live;
    TempDir elsewhere;
    // The root has to lie within the instance, and the check must come before the record is
    // written, as the next line finds none.
    EXPECT_FALSE(stash_live_properties(live.locks, live.instance, elsewhere.path(), ""));
    EXPECT_FALSE(live.has_record());
  }
}

}  // namespace
}  // namespace dravik::server::services::preview
