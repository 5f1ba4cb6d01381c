/*
 * Runs the analysis of an uploaded server archive, from the zip through extraction and flattening
 * to the finished report and its JSON. Two helpers carry the common rules: a success leaves
 * exactly one import folder holding only unpacked, and a failure leaves the staging root empty and
 * the upload in place. Because the success helper expects a single import folder, tests that loop
 * over archives remove each one before the next round. Limits are read from environment variables,
 * which the fixture clears and some tests set again for their own scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "server/services/import/import_analysis_json.hpp"
#include "server/services/import/import_extraction.hpp"
#include "server/services/import/import_staging.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/server_archives.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using tests::contains;
using tests::server_archive;

// Tests match on these openings where the rest of the sentence is detail from the zip reader.
// kInvalidZip is the narrower one: it extends kMalformed for files that cannot be read as a zip at
// all.
constexpr std::string_view kMalformed = "Archive error: Corrupt or malformed archive format: ";
constexpr std::string_view kInvalidZip =
    "Archive error: Corrupt or malformed archive format: Invalid ZIP archive format: ";

// Errors end the walk instead of throwing, so a folder that does not exist gives an empty list.
// The names are sorted because a directory is listed in no fixed order, and the tests compare
// whole lists.
std::vector<std::string> sorted_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A data directory with its staging root, the import limits at their
// defaults whatever the environment says, and uploads kept apart.
class ImportExtraction : public ::testing::Test {
 protected:
  fs::path staging() const { return data_ / ".staging"; }

  void SetUp() override { fs::create_directories(staging()); }

  // The result is handed back unchecked, for tests that expect several import folders or whose
  // upload is not a regular file.
  std::expected<ImportAnalysis, ImportError> analyze(const fs::path& upload, std::size_t workers = 2) const {
    return analyze_import_archive(staging(), upload, workers);
  }

  // Runs a successful analysis and checks the staging root holds just its import folder.
  ImportAnalysis analyzed(const fs::path& upload) const {
    auto analysis = analyze(upload);
    EXPECT_TRUE(analysis) << upload << ": " << analysis.error().message;
    if (!analysis) return {};
    EXPECT_TRUE(is_import_id(analysis->import_id)) << analysis->import_id;
    // The whole listing is compared, so a folder left by an earlier call in the same test fails
    // here too. That is why the loops below call remove_all after each round.
    EXPECT_EQ(sorted_names_in(staging()), std::vector<std::string>{analysis->import_id});
    // Flattening works through a temporary folder beside unpacked, and this check would reveal one
    // that was left behind.
    EXPECT_EQ(sorted_names_in(staging() / analysis->import_id), std::vector<std::string>{"unpacked"});
    return *analysis;
  }

  fs::path unpacked(const ImportAnalysis& analysis) const { return staging() / analysis.import_id / "unpacked"; }

  // A failed analysis: its sentence, no import folder, nothing beside the staging root.
  std::string failure(const fs::path& upload) const {
    // The checks go from the inside out: nothing in the staging root, then nothing but the staging
    // root in the data directory, which catches an entry that was written one level too high.
    const auto analysis = analyze(upload);
    EXPECT_FALSE(analysis) << upload;
    EXPECT_TRUE(sorted_names_in(staging()).empty()) << upload;
    EXPECT_EQ(sorted_names_in(data_.path()), std::vector<std::string>{".staging"}) << upload;
    EXPECT_TRUE(fs::is_regular_file(upload)) << "the upload is the caller's: " << upload;
    if (analysis) return {};
    // Whatever is wrong with an upload has to surface as one of these two kinds, never as a
    // conflict or as invalid input.
    EXPECT_TRUE(analysis.error().kind == ImportError::Kind::Archive || analysis.error().kind == ImportError::Kind::Io);
    return analysis.error().message;
  }

  tests::TempDir data_;
  tests::TempDir uploads_;
  // As members, these take effect before SetUp and hold for the whole test body. A test that needs
  // a limit declares its own ScopedEnv on top.
  tests::ScopedEnv bytes_{"ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", std::nullopt};
  tests::ScopedEnv ratio_{"ZIP_MAX_COMPRESSION_RATIO", std::nullopt};
  tests::ScopedEnv entries_{"ZIP_MAX_SERVER_FILE_ENTRIES", std::nullopt};
  tests::ScopedEnv depth_{"ZIP_MAX_RECURSION_DEPTH", std::nullopt};
};

TEST_F(ImportExtraction, HostileArchivesFailWithTheirSentenceAndLeaveNothing) {
  struct Case {
    std::string archive;
    std::string message_start;
  };
  // Only the start of each sentence is compared, since some endings hold compressed sizes or
  // wording of the zip reader. The ratio rows show two ceilings: 500:1 for a JSON file and 200:1
  // otherwise, so 400:1 is refused for a jar.
  const std::vector<Case> cases = {
      {"slip_parent.zip", "Archive error: Zip slip directory traversal blocked: ../x"},
      {"slip_absolute.zip", "Archive error: Zip slip directory traversal blocked: /etc/x"},
      {"slip_dot.zip", "Archive error: Zip slip directory traversal blocked: ./"},
      {"ratio_bomb.zip", "Archive error: Decompression ratio 1015:1 exceeds ceiling 200:1 (1048576 decompressed from "},
      {"ratio_1015_json.zip", "Archive error: Decompression ratio 1015:1 exceeds ceiling 500:1"},
      {"ratio_400_jar.zip", "Archive error: Decompression ratio 400:1 exceeds ceiling 200:1"},
      {"declared_65536.zip", "Archive error: Decompression ratio "},
      {"understated.zip", std::string(kMalformed)},
      {"truncated.zip", std::string(kInvalidZip)},
      {"not_a_zip.zip", std::string(kInvalidZip)},
      {"encrypted.zip", std::string(kMalformed)},
  };
  for (const auto& c : cases) {
    const auto message = failure(server_archive(c.archive));
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.archive << ": " << message;
  }
}

TEST_F(ImportExtraction, ParentEntryAfterGoodOnesNamesItselfAndRemovesWhatCameBefore) {
  // The bad entry comes last, so two good files have been offered before it and there can be
  // something to clean up.
  const auto upload = tests::write_zip(uploads_ / "evil.zip", {{.name = "server.properties", .content = "motd=x\n"},
                                                                {.name = "world/level.dat", .content = "x"},
                                                                {.name = "../evil.txt", .content = "escaped"}});
  EXPECT_EQ(failure(upload), "Archive error: Zip slip directory traversal blocked: ../evil.txt");
  // The staging root's parent is the data directory, a place an escaping entry could reach.
  EXPECT_FALSE(fs::exists(staging().parent_path() / "evil.txt"));
  EXPECT_EQ(sorted_names_in(uploads_.path()), std::vector<std::string>{"evil.zip"});
}

TEST_F(ImportExtraction, EncryptedEntryStopsTheExtraction) {
  const auto message = failure(server_archive("encrypted.zip"));
  // Searched for anywhere in the message, because the reader's own sentence sits behind the
  // archive prefixes.
  EXPECT_NE(message.find("Corrupt archive entry: unsupported Zip archive: Password required to decrypt file"),
            std::string::npos)
      << message;
}

TEST_F(ImportExtraction, EntryTallyCountsTheEntryPastTheLimit) {
  // With a limit of 2 the third entry stops the run, so the message reports 3, the entry that went
  // past, whatever number the archive holds in all.
  tests::ScopedEnv limit("ZIP_MAX_SERVER_FILE_ENTRIES", "2");
  EXPECT_EQ(failure(server_archive("many_entries.zip")),
            "Archive error: Archive file tally (3) exceeds maximum allowance of 2 entries");
}

TEST_F(ImportExtraction, ByteCeilingFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool fails;
  };
  // A leading plus sign and surrounding spaces are accepted, so the first two rows both mean 1000
  // bytes. An exponent, a negative number and an empty value are ignored like an unset variable,
  // and the default is large enough for this archive.
  const std::vector<Case> cases = {
      {"+1000", true}, {" 1000 ", true}, {"1e6", false}, {"-5", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    tests::ScopedEnv limit("ZIP_MAX_SERVER_UNCOMPRESSED_BYTES", c.value);
    const auto label = c.value.value_or("unset");
    if (c.fails) {
      const auto message = failure(server_archive("vanilla.zip"));
      // The size between the two checked parts is the payload counted so far, which is left open
      // here.
      EXPECT_TRUE(message.starts_with("Archive error: Archive payload (")) << label << ": " << message;
      EXPECT_TRUE(message.ends_with(" bytes) breaches uncompressed ceiling of 1000 bytes")) << label << ": " << message;
    } else {
      const auto analysis = analyzed(server_archive("vanilla.zip"));
      fs::remove_all(staging() / analysis.import_id);
    }
  }
}

TEST_F(ImportExtraction, RatioLimitFromTheEnvironment) {
  // The same archive fails at 1015:1 under the default ceiling, so passing here shows that the
  // variable raised it. The checks inside analyzed are the whole test.
  tests::ScopedEnv limit("ZIP_MAX_COMPRESSION_RATIO", "2000");
  (void)analyzed(server_archive("ratio_bomb.zip"));
}

TEST_F(ImportExtraction, RatioAndSizeEdgesThatPass) {
  struct Case {
    std::string archive;
    std::string file;
    std::uintmax_t size;
  };
  // These are the passing neighbours of refused archives above. A ratio of 400:1 is under the JSON
  // ceiling of 500:1, and 65535 bytes pass where declared_65536.zip is refused for its ratio. The
  // first size, 1U << 20, is 1048576 bytes.
  const std::vector<Case> cases = {
      {"ratio_400_json.zip", "padded.json", 1U << 20},
      {"declared_65535.zip", "a.jar", 65535},
  };
  for (const auto& c : cases) {
    const auto analysis = analyzed(server_archive(c.archive));
    EXPECT_EQ(fs::file_size(unpacked(analysis) / c.file), c.size) << c.archive;
    fs::remove_all(staging() / analysis.import_id);
  }
}

// Calls analyze directly, because the failure helper also expects the upload to be a regular file,
// and here there is none. The import folder must still be gone after the early exit.
TEST_F(ImportExtraction, UploadThatCannotBeOpenedIsAnIoError) {
  const auto analysis = analyze(uploads_ / "missing.zip");
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error().kind, ImportError::Kind::Io);
  EXPECT_EQ(analysis.error().message, "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(sorted_names_in(staging()).empty());
}

// A folder can be opened for reading on POSIX systems but has no bytes to read, so it is reported
// as an invalid zip and not as an I/O error.
TEST_F(ImportExtraction, FolderInsteadOfAnUploadIsNotAZip) {
  fs::create_directories(uploads_ / "folder.zip");
  const auto analysis = analyze(uploads_ / "folder.zip");
  ASSERT_FALSE(analysis);
  EXPECT_TRUE(analysis.error().message.starts_with(kInvalidZip)) << analysis.error().message;
  EXPECT_TRUE(sorted_names_in(staging()).empty());
}

TEST_F(ImportExtraction, DotComponentsAreDropped) {
  const auto analysis = analyzed(server_archive("dot_file.zip"));
  EXPECT_EQ(sorted_names_in(unpacked(analysis)), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(tests::read_file(unpacked(analysis) / "a.txt"), "dot\n");
}

// An archive without entries is valid, not an error. The analysis succeeds with no world and no
// mods, and a single warning tells the user about it.
TEST_F(ImportExtraction, EmptyArchiveGivesAnEmptyFolderAndNoWorld) {
  const auto analysis = analyzed(server_archive("empty.zip"));
  EXPECT_TRUE(sorted_names_in(unpacked(analysis)).empty());
  EXPECT_EQ(analysis.world, std::nullopt);
  EXPECT_TRUE(analysis.mods.empty());
  EXPECT_EQ(analysis.warnings.size(), 1U);
}

TEST_F(ImportExtraction, LinkEntryLandsAsAPlainFile) {
  const auto analysis = analyzed(server_archive("symlink.zip"));
  const auto link = unpacked(analysis) / "world" / "link";
  // A zip stores a link as an entry whose content is the target path. symlink_status does not
  // follow links, so a real link would be seen here, and the next check finds the target as plain
  // text in the file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(tests::read_file(link), "../../../etc/passwd");
  EXPECT_TRUE(analysis.server_properties_found);
}

TEST_F(ImportExtraction, SingleTopLevelFolderIsFlattened) {
  const auto analysis = analyzed(server_archive("one_folder.zip"));
  // The upload's single top folder is gone from the list and its contents have moved up, so the
  // analysis finds the server files and the world where it looks for them.
  EXPECT_EQ(sorted_names_in(unpacked(analysis)),
            (std::vector<std::string>{"eula.txt", "ops.json", "server.jar", "server.properties", "whitelist.json",
                                      "world"}));
  EXPECT_TRUE(fs::is_regular_file(unpacked(analysis) / "world" / "level.dat"));
  EXPECT_FALSE(fs::exists(staging() / analysis.import_id / "temp_flatten"));
  EXPECT_EQ(analysis.suggested_name, "A Vanilla Server");
  EXPECT_TRUE(analysis.world);
}

TEST_F(ImportExtraction, SingleFileOrTwoFoldersStayAsTheyAre) {
  struct Case {
    std::string name;
    std::vector<tests::ZipMember> members;
    std::vector<std::string> top;
  };
  // Flattening needs exactly one top-level item, and that item has to be a folder. Each row breaks
  // one half of that: a lone file, two folders, and a folder beside a file.
  const std::vector<Case> cases = {
      {"one file", {{.name = "server.properties", .content = "motd=x\n"}}, {"server.properties"}},
      {"two folders", {{.name = "a/x.txt", .content = "x"}, {.name = "b/y.txt", .content = "y"}}, {"a", "b"}},
      {"a folder and a file", {{.name = "a/x.txt", .content = "x"}, {.name = "z.txt", .content = "z"}}, {"a", "z.txt"}},
  };
  for (const auto& c : cases) {
    const auto upload = tests::write_zip(uploads_ / "upload.zip", c.members);
    const auto analysis = analyzed(upload);
    EXPECT_EQ(sorted_names_in(unpacked(analysis)), c.top) << c.name;
    fs::remove_all(staging() / analysis.import_id);
  }
}

TEST_F(ImportExtraction, FlatteningLiftsNestedFoldersWhole) {
  // The inner folder called unpacked has the same name as the folder it is lifted into, which
  // would clash if the contents were moved up carelessly. The bare srv/ entry is an explicit
  // folder record, as many zip tools write.
  const auto upload = tests::write_zip(uploads_ / "nested.zip", {{.name = "srv/", .content = ""},
                                                                  {.name = "srv/mods/a.txt", .content = "a"},
                                                                  {.name = "srv/world/region/r.0.0.mca", .content = "r"},
                                                                  {.name = "srv/unpacked/x.txt", .content = "x"}});
  const auto analysis = analyzed(upload);
  EXPECT_EQ(sorted_names_in(unpacked(analysis)), (std::vector<std::string>{"mods", "unpacked", "world"}));
  EXPECT_EQ(tests::read_file(unpacked(analysis) / "world/region/r.0.0.mca"), "r");
  EXPECT_EQ(tests::read_file(unpacked(analysis) / "unpacked/x.txt"), "x");
}

// Paths under the staging root may run past PATH_MAX: the extraction, the
// flattening and the removal all work beneath the root, never by whole path.
TEST_F(ImportExtraction, TreeDeeperThanAWholePathCanNameIsKeptAndRemovedWhole) {
  // Each step adds 9 characters, so 450 steps give exactly 4050 and the file name brings it to
  // 4058. With srv/ in front the entry is 4062 long, still under the 4096 that Linux uses for
  // PATH_MAX. Only the path of the staging folder pushes the whole over the limit.
  std::string deep;
  while (deep.size() < 4050) deep += "abcdefgh/";
  deep += "deep.txt";
  const auto upload = tests::write_zip(uploads_ / "deep.zip", {{.name = "srv/" + deep, .content = "bottom"},
                                                                {.name = "srv/server.properties", .content = "a=b\n"}});
  const auto analysis = analyzed(upload);
  // Guards the test itself: with a short temporary path the total could stay within the limit, and
  // the checks below would prove nothing.
  ASSERT_GT((unpacked(analysis) / deep).native().size(), std::size_t{PATH_MAX});
  // An ordinary open of the whole path would fail as too long, so the file is reached step by step
  // from the unpacked folder.
  const auto kept = core::fs::open_beneath_for_reading(unpacked(analysis), deep);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(tests::read_descriptor(kept->get()), "bottom");
  EXPECT_TRUE(analysis.server_properties_found);

  // Removal goes through the same beneath-the-root way, with the import id as a path relative to
  // the staging root.
  ASSERT_TRUE(core::fs::remove_beneath(staging(), analysis.import_id));
  EXPECT_TRUE(sorted_names_in(staging()).empty());
}

TEST_F(ImportExtraction, EachAnalysisHasItsOwnFolder) {
  // Uses analyze because analyzed would fail on the second folder. The same archive twice must
  // give two ids, so that parallel imports never share files.
  const auto first = analyze(server_archive("vanilla.zip"));
  const auto second = analyze(server_archive("vanilla.zip"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->import_id, second->import_id);
  EXPECT_EQ(sorted_names_in(staging()).size(), 2U);
}

TEST_F(ImportExtraction, WorksOnTheCallingThreadToo) {
  // With 0 workers there is no pool to hand the mods to. The count of 3 is the same as fabric.zip
  // gives with two workers in the table below.
  const auto analysis = analyze(server_archive("fabric.zip"), 0);
  ASSERT_TRUE(analysis) << analysis.error().message;
  EXPECT_EQ(analysis->mods.size(), 3U);
}

TEST_F(ImportExtraction, FixtureServersAnalyseAsTheirKind) {
  // An empty layout means that it is not compared, as for the world at the root of its archive. An
  // empty version would be compared and would mean that none was found.
  struct Case {
    std::string archive;
    std::string loader;
    std::optional<std::string> version;
    std::optional<std::string> layout;
    std::size_t mods;
    bool bukkit;
  };
  const std::vector<Case> cases = {
      {"vanilla.zip", "vanilla", "1.21.1", "legacy_1_21", 0, false},
      {"fabric.zip", "fabric", "1.21.1", "legacy_1_21", 3, false},
      {"forge.zip", "forge", "1.20.1", "legacy_1_21", 1, false},
      {"bukkit_split.zip", "vanilla", "1.21.1", "bukkit_split", 0, true},
      {"classic.zip", "vanilla", "1.21.1", "legacy_1_21", 0, false},
      {"unified.zip", "vanilla", "1.21.1", "unified_26", 0, false},
      {"world_at_root.zip", "vanilla", "1.21.1", std::nullopt, 0, false},
      {"one_folder.zip", "vanilla", "1.21.1", "legacy_1_21", 0, false},
  };
  for (const auto& c : cases) {
    const auto analysis = analyzed(server_archive(c.archive));
    EXPECT_EQ(analysis.detected_loader, c.loader) << c.archive;
    EXPECT_EQ(analysis.minecraft_version, c.version) << c.archive;
    EXPECT_EQ(analysis.mods.size(), c.mods) << c.archive;
    EXPECT_EQ(analysis.bukkit_dimensions_detected, c.bukkit) << c.archive;
    // This has to be fatal, since the layout check reads through the optional world.
    ASSERT_TRUE(analysis.world) << c.archive;
    if (c.layout) {
      EXPECT_EQ(analysis.world->detected_layout, *c.layout) << c.archive;
    }
    EXPECT_TRUE(analysis.warnings.empty()) << c.archive;
    fs::remove_all(staging() / analysis.import_id);
  }
}

TEST_F(ImportExtraction, FabricServerAnalysisAsJson) {
  // The copy is not const so that its mods can be sorted by file name, which gives the JSON a
  // fixed order.
  auto analysis = analyzed(server_archive("fabric.zip"));
  // Mods come in listing order, which depends on the file system.
  std::ranges::sort(analysis.mods, {}, &ImportedMod::filename);
  auto json = import_analysis_json(analysis);
  const auto id_at = json.find(analysis.import_id);
  ASSERT_NE(id_at, std::string::npos);
  // The import id differs on every run, so it is replaced by a fixed text before the comparison.
  json.replace(id_at, analysis.import_id.size(), "ID");
  // Hashes checked apart with sha1sum and a separate murmur3 of the jars.
  EXPECT_EQ(json,
            R"({"importId":"ID","suggestedName":"Fabric Pack","minecraftVersion":"1.21.1","dataVersion":3955,)"
            R"("detectedLoader":"fabric","detectedLoaderVersion":"0.16.5","world":{"folderName":"world",)"
            R"("levelDat":{"dataVersion":3955,"minecraftVersion":"1.21.1","levelName":"world",)"
            R"("seed":1234567890123,"difficulty":2,"hardcore":false,"allowCommands":true},)"
            R"("detectedLayout":"legacy_1_21","overworldChunks":2,"netherChunks":1,"endChunks":1,"totalChunks":4,)"
            R"("playerCount":1,"advancementsCount":1,"statsCount":1,"entitiesCount":0,"poiCount":0,)"
            R"("bukkitDimensionsDetected":false},"mods":[)"
            R"({"id":"chatmod","name":"Chat Mod","version":"2.0.0","loader":"fabric","side":"client",)"
            R"("filename":"chatmod.jar","sha1":"4fac1263b551514e3ddcf455bc898945d580de56","murmur3":1404005563,)"
            R"("verified":true},)"
            R"({"id":"lithium","name":"Lithium","version":"0.13.0","loader":"fabric","side":"both",)"
            R"("filename":"lithium.jar","sha1":"768b2fc63bff441357da0e5b0529ed968c586c17","murmur3":1806304353,)"
            R"("verified":true},)"
            R"({"id":"plain","name":"plain","version":"unknown","loader":"fabric","side":"both",)"
            R"("filename":"plain.jar","sha1":"41a8c3ba7e01a799642e169d944b1416060a410f","murmur3":4043983073,)"
            R"("verified":false}],"configsFound":["config"],"permissionsFound":["ops.json"],)"
            R"("serverPropertiesFound":true,"serverJarFound":true,"bukkitDimensionsDetected":false,)"
            R"("downgradeWarning":null,"migrationNotice":null,"warnings":[]})");
}

}  // namespace
}  // namespace dravik::server::services
