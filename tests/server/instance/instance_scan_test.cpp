/*
 * Covers start-up, where the instances folder is scanned into a registry and records are loaded,
 * repaired or skipped. Tests put instance.json files on disk, open the manager, then compare its
 * list, the files and the captured log. A record that cannot be used costs only itself and a
 * warning, while missing or clashing ports are replaced and saved before the instance counts as
 * loaded. The log capture has to exist before the manager opens, since the lines checked are
 * written during the scan.
 */
#include "server/instance/instance_scan.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/model/instance_config.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using tests::read_file;

std::vector<std::string> ids_of(const std::vector<core::model::InstanceConfig>& configs) {
  std::vector<std::string> ids;
  for (const auto& config : configs) ids.push_back(config.id);
  return ids;
}

TEST(StartupScanTest, EmptyFolderGivesAnEmptyRegistryWithoutActiveInstance) {
  tests::LogCapture log;
  tests::RegistryFixture fixture;
  auto manager = fixture.open();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->list_instances().empty());
  EXPECT_EQ(manager->active_instance_id(), std::nullopt);
  // Opening creates the installer cache folder even when there is nothing to load.
  EXPECT_TRUE(std::filesystem::is_directory(fixture.dir() / ".cache" / "installers"));
  EXPECT_TRUE(tests::contains(log.lines(), "INFO dravik_server::instance: Loaded 0 instance(s) from "));
  EXPECT_FALSE(tests::contains(log.lines(), "Active instance"));
}

TEST(StartupScanTest, ActiveInstanceIsTheSmallestIdInByteOrder) {
  tests::LogCapture log;
  tests::RegistryFixture fixture;
  // The names and ids are chosen so that other orders give another winner: by name "Alpha" (a9)
  // would come first, and by number 9 comes before 10. In byte order '1' sorts before '9', so a10
  // wins.
  fixture.write_record("b2", R"({"id": "b2", "name": "Zulu", "internalMcPort": 25700, "externalMcPort": 25570})");
  fixture.write_record("a9", R"({"id": "a9", "name": "Alpha", "internalMcPort": 25701, "externalMcPort": 25571})");
  fixture.write_record("a10", R"({"id": "a10", "name": "Mike", "internalMcPort": 25702, "externalMcPort": 25572})");
  auto manager = fixture.open();
  EXPECT_EQ(manager->active_instance_id(), "a10");
  EXPECT_EQ(manager->active_instance()->name, "Mike");
  EXPECT_EQ(ids_of(manager->list_instances()), (std::vector<std::string>{"a10", "a9", "b2"}));
  EXPECT_TRUE(tests::contains(log.lines(), "INFO dravik_server::instance: Active instance for client sync: a10\n"));
  EXPECT_TRUE(tests::contains(log.lines(), "INFO dravik_server::instance: Loaded 3 instance(s) from "));
  // The records give neither a version nor a mod loader, hence the blank after the bracket and the
  // default "vanilla".
  EXPECT_TRUE(tests::contains(log.lines(), "Loaded instance 'Mike' ( vanilla, internal port 25702)\n"));
}

TEST(StartupScanTest, RepairsMissingPortsOnceAndRewritesTheFile) {
  tests::RegistryFixture fixture;
  // The external port is missing, which triggers the repair; the internal port 25600 does not
  // survive it either and becomes 25700.
  const auto file = fixture.write_record(
      "abc", R"({"id": "abc", "name": "Old", "internalMcPort": 25600, "modLoader": {"type": "fabric"}, "x": 1})");
  auto manager = fixture.open();
  auto config = manager->get_instance("abc");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->external_mc_port, 25565);
  EXPECT_EQ(config->internal_mc_port, 25700);
  // The rewrite puts out the whole record: absent members appear with their defaults, the unknown
  // member "x" is dropped, and no newline follows the last brace.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"id\": \"abc\",\n"
            "  \"name\": \"Old\",\n"
            "  \"minecraftVersion\": \"\",\n"
            "  \"modLoader\": {\n"
            "    \"type\": \"fabric\",\n"
            "    \"version\": \"\"\n"
            "  },\n"
            "  \"internalMcPort\": 25700,\n"
            "  \"externalMcPort\": 25565,\n"
            "  \"javaArgs\": \"-Xms2G -Xmx4G\",\n"
            "  \"autoStart\": false,\n"
            "  \"backupFrequency\": \"off\",\n"
            "  \"backupTime\": \"02:00\",\n"
            "  \"backupRetention\": 10,\n"
            "  \"idleShutdownEnabled\": false,\n"
            "  \"idleShutdownMinutes\": 5,\n"
            "  \"lastShutdownReason\": null\n"
            "}");
  // Equal bytes alone would not reveal a needless second save, so the modification time is
  // compared too. A repaired record has to pass the next scan untouched.
  const auto written = std::filesystem::last_write_time(file);
  const std::string bytes = read_file(file);
  auto second = fixture.open();
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_EQ(second->get_instance("abc"), config);
}

TEST(StartupScanTest, SkipsBrokenMismatchedDuplicateAndHostileRecordsWithAWarning) {
  tests::LogCapture log;
  tests::RegistryFixture fixture;
  const auto good = R"({"id": "good", "internalMcPort": 25700, "externalMcPort": 25570})";
  fixture.write_record("good", good);
  fixture.write_record("broken", R"({"id": "broken", "internalMcPort": )");
  fixture.write_record("no-port", R"({"id": "no-port"})");
  // Loading this folder as well would list the id "good" twice.
  fixture.write_record("copied", R"({"id": "good", "internalMcPort": 25800, "externalMcPort": 25580})");
  fixture.write_record("escape", R"({"id": "../../etc", "internalMcPort": 25801, "externalMcPort": 25581})");
  fixture.write_record("empty", R"({"id": "", "internalMcPort": 25802, "externalMcPort": 25582})");
  // Without an id member the folder name serves as the id, and this one contains a space. The
  // record in from-folder takes the same path with a valid name and loads.
  fixture.write_record("bad name", R"({"internalMcPort": 25803, "externalMcPort": 25583})");
  // An ordinary literal, because a raw string would keep \xe9 as four characters. The single byte
  // 0xE9 followed by a quote is not valid UTF-8.
  fixture.write_record("latin1", "{\"id\": \"latin1\", \"name\": \"caf\xe9\", \"internalMcPort\": 25804}");
  // JSON allows leading blanks, so this text would still parse; it stands out by its size of just
  // over 2 MiB.
  fixture.write_record("huge", std::string(2 * 1024 * 1024, ' ') + R"({"id": "huge", "internalMcPort": 1})");
  std::filesystem::create_directories(fixture.instances() / "folder" / "instance.json");
  std::filesystem::create_directories(fixture.instances() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // scan that opened it like a regular file would hang.
  ASSERT_EQ(::mkfifo((fixture.instances() / "fifo" / "instance.json").c_str(), 0600), 0);
  std::filesystem::create_directories(fixture.instances() / "nothing");
  // A valid record lying directly in the instances folder, without a folder of its own, adds no
  // instance.
  fixture.dir().write("instances/stray.json", good);
  fixture.write_record("from-folder", R"({"internalMcPort": 25805, "externalMcPort": 25585})");

  auto manager = fixture.open();
  EXPECT_EQ(ids_of(manager->list_instances()), (std::vector<std::string>{"from-folder", "good"}));
  const std::string lines = log.lines();
  for (const char* folder : {"broken", "no-port", "copied", "escape", "empty", "bad name", "latin1", "huge",
                             "folder", "fifo"}) {
    // The "/instances/" prefix ties the match to a path, as words like "empty" or "folder" could
    // turn up elsewhere in the log.
    EXPECT_TRUE(tests::contains(lines, std::string("/instances/") + folder)) << folder << "\n" << lines;
  }
  EXPECT_TRUE(tests::contains(lines, "WARN dravik_server::instance: Could not parse \""));
  EXPECT_TRUE(tests::contains(lines, "/instances/copied\": it holds the record of instance 'good' (a copied folder?)"));
  EXPECT_TRUE(tests::contains(lines, "/instances/escape\": its id is not 1-64 ASCII letters, digits, '-' or '_'"));
  EXPECT_TRUE(tests::contains(lines, "stream did not contain valid UTF-8"));
  EXPECT_TRUE(tests::contains(lines, "missing field `internalMcPort`"));
  // A folder with no instance.json at all is passed over without a warning.
  EXPECT_FALSE(tests::contains(lines, "nothing"));
  EXPECT_TRUE(tests::contains(lines, "Loaded 2 instance(s) from "));
}

TEST(StartupScanTest, DuplicatePortsAreRepairedWhateverTheFolderOrder) {
  tests::RegistryFixture fixture;
  // Written before "a" on purpose: which record keeps a contested port depends on the id, not on
  // the order the folders were made in.
  fixture.write_record("b", R"({"id": "b", "internalMcPort": 25700, "externalMcPort": 25570})");
  fixture.write_record("a", R"({"id": "a", "internalMcPort": 25700, "externalMcPort": 25570})");
  fixture.write_record("c", R"({"id": "c", "internalMcPort": 25701, "externalMcPort": 25565})");
  fixture.write_record("d", R"({"id": "d", "internalMcPort": 25702, "externalMcPort": 25565})");
  auto manager = fixture.open();
  std::vector<std::pair<std::int32_t, std::int32_t>> ports;
  for (const auto& config : manager->list_instances()) ports.emplace_back(config.internal_mc_port, config.external_mc_port);
  // "a" keeps its ports; "b" moves; the public port may be shared.
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
      {25700, 25570}, {25703, 25567}, {25701, 25565}, {25702, 25565}};
  // "b" avoids the ports of "c" and "d" too, although they sort after it. Internally 25700 to
  // 25702 are taken, which leaves 25703; externally 25565 is in use and 25566 is the panel's,
  // which leaves 25567.
  EXPECT_EQ(ports, expected);
  // Read from the file, since the list above would look the same if the repair had stayed in
  // memory.
  auto b = core::model::read_instance_config(read_file(fixture.instances() / "b" / "instance.json"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->internal_mc_port, 25703);
  EXPECT_EQ(b->external_mc_port, 25567);
}

TEST(StartupScanTest, RecordWhoseRepairCannotBeSavedIsSkipped) {
  tests::LogCapture log;
  tests::RegistryFixture fixture;
  fixture.write_record("keep", R"({"id": "keep", "internalMcPort": 25700, "externalMcPort": 25570})");
  fixture.write_record("fix", R"({"id": "fix", "internalMcPort": 25701})");
  std::shared_ptr<InstanceManager> manager;
  {
    // "keep" needs no repair and therefore no write, so the limit does not touch it. "fix" lacks
    // its external port, and its full rewritten record is longer than the limit allows.
    tests::FileSizeLimit limit(64);
    manager = fixture.open();
  }
  ASSERT_TRUE(manager);
  EXPECT_EQ(ids_of(manager->list_instances()), std::vector<std::string>{"keep"});
  EXPECT_TRUE(tests::contains(log.lines(), "WARN dravik_server::instance: Could not save the repaired ports of \""));
  EXPECT_TRUE(tests::contains(log.lines(), "/instances/fix\", skipping: "));
}

TEST(StartupScanTest, UnreadableInstancesFolderGivesNoRecords) {
  tests::RegistryFixture fixture;
  // Calls the scan directly with a path that does not exist, then with a regular file; both give
  // an empty result instead of an error.
  EXPECT_TRUE(scan_instances(fixture.dir() / "absent", PanelPorts{}).empty());
  fixture.dir().write("file", "x");
  EXPECT_TRUE(scan_instances(fixture.dir() / "file", PanelPorts{}).empty());
}

TEST(StartupScanTest, ConstructionFailsOnlyWhenAFolderCannotBeMade) {
  tests::RegistryFixture fixture;
  // A regular file with the folder's name makes creating the folder fail. The manager is built
  // without open() here so that the error text can be read.
  fixture.dir().write("instances", "a file in the way");
  auto manager = new_instance_manager(fixture.options());
  ASSERT_FALSE(manager);
  EXPECT_TRUE(tests::contains(manager.error(), "instances")) << manager.error();
}

}  // namespace
}  // namespace dravik::server::instance
