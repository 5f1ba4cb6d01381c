/*
 * Exercises cloning an instance from request to finished folder, and the start-up sweep of copies
 * that were cut short. The fixture creates one source instance and fills its folder with worlds,
 * mods, links and look-alike names; the tests then clone it and compare folder, record, ports and
 * log. Most go through clone_instance, which returns the finished result; one uses begin_clone,
 * whose result arrives in a callback, to look at the registry while the copy is still queued.
 * Refusal tests also count folders and records, since a refused clone must leave neither.
 */
#include "server/instance/instance_clone.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <optional>

#include "server/instance/instance_creation.hpp"
#include "server/instance/instance_deletion.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/instance/instance_tree_copy.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using tests::plant_sparse_file;
using tests::read_file;
namespace fs = std::filesystem;

using tests::contains;

// Checks only the length and the four dashes of the 8-4-4-4-12 layout, which is enough to tell a
// clone's id from the eight-character id of a created instance.
bool is_uuid_text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (id[i] != '-') return false;
  }
  return true;
}

// 50003 as "50,003".
std::string grouped(std::uint64_t value) {
  // Commas go in from the right, so the positions still to come are not shifted: 1234567 becomes
  // 1234,567 and then 1,234,567. The loop ends once three or fewer digits stand in front.
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The files a clone copies from an instance folder and their bytes: every
// regular file but the top-level instance.json, links not followed.
std::pair<std::uint64_t, std::uint64_t> copied_totals(const fs::path& folder) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_regular_file follows links, so a link to a file needs its own test to be left out.
    // Comparing the whole path keeps an instance.json deeper in the tree in the count.
    if (!entry.is_regular_file() || entry.is_symlink() || entry.path() == folder / "instance.json") continue;
    ++files;
    bytes += entry.file_size();
  }
  return {files, bytes};
}

class CloneInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
    binder_ = std::make_shared<tests::RecordingBinder>();
    // Must be set before the source is created, so that binds are recorded and no real port is
    // opened for them.
    manager_->set_port_binder(binder_);
    // Takes internal port 25700 and external port 25565, the first of each; the ports expected of
    // clones below follow from these. The last field turns auto-start on, which a clone must not
    // inherit.
    auto source = create_instance(*manager_, {"Survival", "1.21.1", "fabric", "0.16.9", "-Xmx3G", true});
    ASSERT_TRUE(source);
    source_ = *source;
    // Gives the source a subdomain and a shutdown reason, so that their absence from the clone
    // proves they were dropped and not merely unset.
    ASSERT_TRUE(manager_->modify_instance(source_.id, [](InstanceConfig& config) -> std::expected<void, InstanceError> {
      config.subdomain = "smp";
      config.last_shutdown_reason = "idle";
      return {};
    }));
    const fs::path folder = fixture_.instances() / source_.id;
    write(folder / "mods" / "sodium.jar", "jar");
    // Mixed on purpose: CRLF endings, an indented key with spaces round its equals sign, and no
    // newline at the end. The clone's copy is compared byte for byte with what the rewrite should
    // make of it.
    write(folder / "server" / "server.properties",
          "#Minecraft server properties\r\nmotd=Hi\r\n  server-port = 25565\r\nquery.port=25565\r\nlevel-name=world");
    write(folder / "server" / "world" / "level.dat", "level");
    // The capital letter matters: world folders are recognised whatever their letter case, and
    // this one must go when worlds are left out.
    write(folder / "server" / "World_nether" / "DIM-1" / "r.mca", "nether");
    write(folder / "server" / "world_the_end" / "r.mca", "end");
    write(folder / "server" / "saves" / "s.dat", "save");
    write(folder / "server" / "world_backup.zip", "zip");
    // A folder called world below the top of the server folder also counts as a world, while
    // my_world on the line after next does not, since only part of its name matches.
    write(folder / "server" / "config" / "world" / "nested.txt", "nested world");
    write(folder / "server" / "maps" / "my_world" / "m.dat", "other world name");
    write(folder / "server" / "start.sh", "#!/bin/sh\n");
    fs::permissions(folder / "server" / "start.sh", fs::perms(0750));
    write(folder / "notes.txt", "notes");
    // One link to a file and one to a folder, both leading out of the instance; following either
    // would pull host files into the clone.
    fs::create_symlink("/etc/passwd", folder / "server" / "passwd-link");
    fs::create_directory_symlink("/etc", folder / "server" / "etc-link");
  }

  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path folder_of(const std::string& id) const { return fixture_.instances() / id; }

  // Declared first and so destroyed last, after the manager that was opened from it.
  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
  std::shared_ptr<tests::RecordingBinder> binder_;
  InstanceConfig source_;
};

TEST_F(CloneInstanceTest, CopiesEverythingButLinksAndTheRecord) {
  tests::LogCapture log;
  auto clone = clone_instance(*manager_, source_.id, {});
  ASSERT_TRUE(clone) << clone.error().message;
  EXPECT_TRUE(is_uuid_text(clone->id)) << clone->id;
  EXPECT_EQ(clone->name, "Survival (Copy)");
  // The source holds 25700 and 25565, so the clone gets the next internal port, 25701. Outside,
  // 25566 belongs to the panel itself and is passed over, which gives 25567.
  EXPECT_EQ(clone->internal_mc_port, 25701);
  EXPECT_EQ(clone->external_mc_port, 25567);
  EXPECT_FALSE(clone->auto_start);
  EXPECT_EQ(clone->subdomain, std::nullopt);
  EXPECT_EQ(clone->last_shutdown_reason, std::nullopt);
  EXPECT_EQ(clone->java_args, "-Xmx3G");
  EXPECT_EQ(clone->mod_loader, source_.mod_loader);
  EXPECT_EQ(manager_->get_instance(clone->id), clone);
  // Only the first instance created becomes active by itself; cloning must not move that choice.
  EXPECT_EQ(manager_->active_instance_id(), source_.id);

  const fs::path target = folder_of(clone->id);
  for (const char* kept : {"mods/sodium.jar", "server/world/level.dat", "server/World_nether/DIM-1/r.mca",
                           "server/world_the_end/r.mca", "server/saves/s.dat", "server/world_backup.zip",
                           "server/config/world/nested.txt", "notes.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(target / kept)) << kept;
  }
  // symlink_status looks at the link itself. A plain exists follows it and would also say no for a
  // copied link whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "server" / "passwd-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "server" / "etc-link")));
  EXPECT_EQ(fs::status(target / "server" / "start.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(target / "instance.json"), core::model::serialize_instance_config(*clone));
  EXPECT_FALSE(fs::exists(target / kUnfinishedCloneMarker)) << "a finished clone is no longer marked";
  // The two port lines are rewritten without their spaces to the clone's internal port and the
  // line endings become LF; the other lines keep their text, and no final newline is added.
  EXPECT_EQ(read_file(target / "server" / "server.properties"),
            "#Minecraft server properties\nmotd=Hi\nserver-port=25701\nquery.port=25701\nlevel-name=world");

  // The source's own bind was recorded during SetUp, so only the last call belongs to the clone.
  EXPECT_EQ(binder_->calls().back(), "bind " + clone->id + " 25567");
  const std::string lines = log.lines();
  EXPECT_TRUE(contains(lines, "WARN dravik_server::instance: Skipping symbolic link \""));
  EXPECT_TRUE(contains(lines, "INFO dravik_server::instance: Cloned instance 'Survival (Copy)' from 'Survival' (id: " +
                                  clone->id + ", internal port 25701, external port 25567)\n"));
}

TEST_F(CloneInstanceTest, LeavesOutWorldsAndModsWhenAsked) {
  CloneInstanceRequest request;
  request.name = "  Lobby  ";
  request.copy_world = false;
  request.copy_mods = false;
  auto clone = clone_instance(*manager_, source_.id, request);
  ASSERT_TRUE(clone) << clone.error().message;
  EXPECT_EQ(clone->name, "Lobby");
  const fs::path target = folder_of(clone->id);
  for (const char* gone : {"server/world", "server/World_nether", "server/world_the_end", "server/saves",
                           "server/world_backup.zip", "server/config/world", "mods/sodium.jar"}) {
    EXPECT_FALSE(fs::exists(target / gone)) << gone;
  }
  // Leaving out mods empties the folder but keeps it in place.
  EXPECT_TRUE(fs::is_directory(target / "mods"));
  EXPECT_TRUE(fs::is_regular_file(target / "server" / "maps" / "my_world" / "m.dat"));
}

TEST_F(CloneInstanceTest, LoaderOverridesFollowTheLoaderRules) {
  struct Case {
    CloneInstanceRequest request;
    std::optional<core::model::ModLoaderInfo> loader;
  };
  // Three rules in turn: vanilla clears the loader, a new loader without a version keeps the
  // source's 0.16.9, and a blank loader keeps the source's fabric while the version given is
  // trimmed and used.
  const Case cases[] = {
      {{std::nullopt, false, false, "  VANILLA ", std::nullopt}, std::nullopt},
      {{std::nullopt, false, false, "Quilt", std::nullopt}, core::model::ModLoaderInfo{"quilt", "0.16.9", std::nullopt}},
      {{std::nullopt, false, false, " ", " 0.17 "}, core::model::ModLoaderInfo{"fabric", "0.17", std::nullopt}},
  };
  for (const auto& [request, loader] : cases) {
    auto clone = clone_instance(*manager_, source_.id, request);
    ASSERT_TRUE(clone) << clone.error().message;
    EXPECT_EQ(clone->mod_loader, loader);
  }
  // The name is trimmed for matching only; the message quotes it as sent, leading space included.
  auto refused = clone_instance(*manager_, source_.id, {std::nullopt, false, false, " paper", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Invalid mod loader ' paper'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla");
}

TEST_F(CloneInstanceTest, RefusedWhileTheSourceStartsRunsOrStops) {
  // Counts the folders before the refusals, so that the check at the end catches one that was made
  // and left behind.
  const auto before = std::distance(fs::directory_iterator(fixture_.instances()), {});
  fixture_.register_running(*manager_, source_.id);
  auto running = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(running.error().message,
            "Cannot clone instance 'Survival' while it is currently running. Please stop it first.");
  // Each state is undone before the next is set, so that every refusal has a single cause.
  manager_->unregister_process(source_.id);

  manager_->begin_stopping(source_.id, "manual");
  auto stopping = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().message,
            "Cannot clone instance 'Survival' while it is stopping. Please try again once it has stopped.");
  manager_->end_stopping(source_.id, std::nullopt);

  ASSERT_TRUE(manager_->try_mark_starting(source_.id));
  EXPECT_FALSE(clone_instance(*manager_, source_.id, {}));
  manager_->clear_starting(source_.id);

  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.instances()), {}), before);
  EXPECT_EQ(manager_->list_instances().size(), 1u);
}

TEST_F(CloneInstanceTest, UnknownSourceOrMissingFolder) {
  auto unknown = clone_instance(*manager_, "nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Instance not found: nope");

  // Only the folder goes; the record stays in the registry. The lookup by id therefore succeeds
  // and the clone fails at the next step, with a message that gives the path relative to the data
  // folder.
  fs::remove_all(folder_of(source_.id));
  auto missing = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InstanceError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Source instance directory not found: instances/" + source_.id);
}

TEST_F(CloneInstanceTest, SourceCannotStartOrBeDeletedWhileItsCopyRuns) {
  // Hold the registry's two workers so the copy waits in the queue.
  std::latch release(1);
  std::latch holding(2);
  auto workers = manager_->workers();
  std::vector<std::future<void>> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(*workers->submit([&] {
      holding.count_down();
      release.wait();
    }));
  }
  // Returns once both tasks are running, so no worker is free to take the copy before the checks
  // below are done.
  holding.wait();
  std::promise<CloneResult> result;
  // The callback runs on another thread and writes to result by reference; the wait on its future
  // further down keeps result alive until then.
  ASSERT_TRUE(begin_clone(*manager_, source_.id, {}, [&](CloneResult r) { result.set_value(std::move(r)); }));
  // From the moment begin_clone returns, the source is held against starting and deletion, though
  // not a byte has been copied yet.
  EXPECT_FALSE(manager_->try_mark_starting(source_.id));
  auto deleted = delete_instance(*manager_, source_.id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, InstanceError::Kind::Conflict);
  auto second = create_instance(*manager_, {"Other", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->internal_mc_port, 25702);  // the clone's ports are reserved
  EXPECT_EQ(second->external_mc_port, 25568);

  release.count_down();
  // Waits for the callback. With the workers blocked, this would never return if release were not
  // counted down first.
  auto clone = result.get_future().get();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->internal_mc_port, 25701);
  // The hold on the source must be gone by the time the result is delivered.
  EXPECT_TRUE(manager_->try_mark_starting(source_.id));
}

// A clone takes no more than a restore accepts (its limits lowered through
// the restore's own settings; a sparse file counts at its full length), nor
// folders nested past its depth: past them it is refused, as too large with
// the totals or as a conflict, and nothing of it stays: no folder, no
// record, no reserved port.
TEST_F(CloneInstanceTest, PastWhatARestoreAcceptsIsRefusedAndLeavesNothing) {
  // Nearly all of this file is a hole, so the byte total passes a gibibyte without using that much
  // disk.
  plant_sparse_file(folder_of(source_.id) / "server" / "libraries" / "big.jar", tests::kGiB, "PK", "end");
  std::string deep = "server";
  // Adds as many levels as the limit allows below server, which is a level itself, so the last
  // folder lies one too deep.
  for (int depth = 1; depth <= kMaxTreeCopyDepth; ++depth) deep += "/d";
  // Taken before the deep folders exist. The first two messages quote these totals, so the depth
  // case, which adds a file, has to come last.
  const auto [files, bytes] = copied_totals(folder_of(source_.id));
  struct Case {
    const char* name;
    const char* variable;
    std::optional<std::string> limit;  // none: the default
    InstanceError::Kind kind;
    std::string error;
  } cases[] = {
      {"bytes", "ZIP_MAX_UNCOMPRESSED_BYTES", "100", InstanceError::Kind::TooLarge,
       fmt::format("Cannot clone: the instance holds {} bytes; a clone, like a restore, accepts 100.", grouped(bytes))},
      {"files", "ZIP_MAX_FILE_ENTRIES", "3", InstanceError::Kind::TooLarge,
       fmt::format("Cannot clone: the instance holds {} files; a clone, like a restore, accepts 3.", grouped(files))},
      {"depth", "ZIP_MAX_FILE_ENTRIES", std::nullopt, InstanceError::Kind::Conflict,
       fmt::format("Cannot copy {}: folders nested more than {} deep are not cloned", deep, kMaxTreeCopyDepth)},
  };
  const auto before = std::distance(fs::directory_iterator(fixture_.instances()), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == InstanceError::Kind::Conflict) write(folder_of(source_.id) / deep / "deepest.txt", "deep");
    // Lives for one round only, so the lowered limit of one case does not reach the next.
    tests::ScopedEnv lowered(c.variable, c.limit);
    auto clone = clone_instance(*manager_, source_.id, {});
    ASSERT_FALSE(clone);
    EXPECT_EQ(clone.error().kind, c.kind);
    EXPECT_EQ(clone.error().message, c.error);
    EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.instances()), {}), before);
    EXPECT_EQ(manager_->list_instances().size(), 1u);
  }
  // Had a refused clone kept its reservation, this instance would get 25702 or higher.
  auto next = create_instance(*manager_, {"Next", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->internal_mc_port, 25701);  // the failed clones' reservations are gone
}

// Files keep their permission bits whatever the umask: a start script stays
// executable, a secret private; never set-user-ID or set-group-ID.
TEST_F(CloneInstanceTest, FilesKeepTheirPermissionBits) {
  // Planted before the umask is changed, so both rounds copy the same modes.
  tests::plant_moded_files(folder_of(source_.id));
  // 022 would strip write permission for group and others, 077 everything but the owner's bits; a
  // copy that relied on the creation mode alone would lose bits under one or the other.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    tests::ScopedUmask umask(mask);
    auto clone = clone_instance(*manager_, source_.id, {});
    ASSERT_TRUE(clone) << clone.error().message;
    tests::expect_modes_kept(folder_of(clone->id));
  }
}

// A gibibyte planted as a sparse file takes no disk in the copy either.
TEST_F(CloneInstanceTest, ASparseFileStaysSparse) {
  plant_sparse_file(folder_of(source_.id) / "server" / "libraries" / "big.jar", tests::kGiB, "PK", "end");
  auto clone = clone_instance(*manager_, source_.id, {});
  ASSERT_TRUE(clone) << clone.error().message;
  const fs::path copy = folder_of(clone->id) / "server" / "libraries" / "big.jar";
  EXPECT_EQ(fs::file_size(copy), tests::kGiB);
  // The length alone would also be right for a copy full of written zeros; the allocated size
  // tells the two apart. The reads at both ends then show that the data around the hole arrived at
  // its own offsets.
  EXPECT_LT(tests::allocated_bytes(copy), tests::kMiB);
  EXPECT_EQ(tests::read_at(copy, 0, 2), "PK");
  EXPECT_EQ(tests::read_at(copy, tests::kGiB - 3, 3), "end");
}

// A pipe or socket in the server folder (even where the world's level.dat
// belongs) is skipped and said in the log, never opened; the clone goes on.
TEST_F(CloneInstanceTest, APipeOrSocketIsSkippedAndTheCloneGoesOn) {
  const fs::path server = folder_of(source_.id) / "server";
  fs::remove(server / "world" / "level.dat");
  // Nothing ever writes to this pipe, so a plain open for reading would block and the test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((server / "world" / "level.dat").c_str(), 0600), 0);
  // Makes a bare socket node with no process behind it, which is all the copy needs to meet.
  ASSERT_EQ(::mknod((server / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  tests::LogCapture log;
  auto clone = clone_instance(*manager_, source_.id, {});
  ASSERT_TRUE(clone) << clone.error().message;
  const fs::path target = folder_of(clone->id) / "server";
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "world" / "level.dat")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "socket")));
  EXPECT_EQ(read_file(target / "world_the_end" / "r.mca"), "end");
  const std::string lines = log.lines();
  for (const char* skipped : {"server/world/level.dat", "server/socket"}) {
    EXPECT_TRUE(contains(lines, fmt::format("WARN dravik_server::instance: Skipping \"{}\" while copying an instance: "
                                            "it is neither a file nor a folder\n",
                                            skipped)))
        << lines;
  }
  // Log lines name paths inside the instance; the absolute location of the data folder must not
  // show up.
  EXPECT_FALSE(contains(lines, fixture_.dir().path().string())) << lines;
}

// What a kill during a clone or an import leaves: a marked clone without a
// record goes at start-up, a marked one with its record keeps everything but
// the mark, a marked import goes whole, and unmarked folders are never touched.
TEST(UnfinishedInstances, GoAtStartUpUnlessAClonesRecordWasWritten) {
  tests::TempDir instances;
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000001/.clone-unfinished", "");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000001/server/half.txt", "partly copied");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/.clone-unfinished", "");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/instance.json", "{}");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/server/whole.txt", "copied");
  instances.write("abcd1234/server/no-record.txt", "not ours to remove");
  instances.write("feed1234/.import-unfinished", "");
  instances.write("feed1234/instance.json", "{}");
  instances.write("feed1234/server/half.txt", "partly copied");
  // What a delete set aside and could not remove is no unfinished copy: no
  // start waits on the removal of a tree of any size.
  instances.write(".deleted-0f8fad5b-d9cb-469f-a165-70867728950e/server/world/level.dat", "left");
  // Carries a clone marker and no record, so a sweep that went through the link below would delete
  // it, keep.txt included.
  tests::TempDir outside;
  outside.write(".clone-unfinished", "");
  outside.write("keep.txt", "outside");
  fs::create_directory_symlink(outside.path(), instances / "linked");

  // Two whole folders go: the clone without a record and the marked import, whose record does not
  // save it. The clone that only loses its marker is not counted.
  EXPECT_EQ(remove_unfinished_instances(instances.path()), 2u);
  EXPECT_EQ(read_file(instances / ".deleted-0f8fad5b-d9cb-469f-a165-70867728950e/server/world/level.dat"), "left");
  EXPECT_FALSE(fs::exists(instances / "feed1234"));
  EXPECT_FALSE(fs::exists(instances / "0dab5744-aaaa-4bbb-8ccc-000000000001"));
  EXPECT_EQ(read_file(instances / "0dab5744-aaaa-4bbb-8ccc-000000000002/server/whole.txt"), "copied");
  EXPECT_FALSE(fs::exists(instances / "0dab5744-aaaa-4bbb-8ccc-000000000002" / kUnfinishedCloneMarker));
  EXPECT_TRUE(fs::exists(instances / "abcd1234/server/no-record.txt"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
}

}  // namespace
}  // namespace dravik::server::instance
