/*
 * Checks what analyze_unpacked_server reports about an unpacked server folder, such as its name,
 * versions, loader, mods, world and warnings. The tests build a folder on disk with Unpacked, run
 * the analysis and compare the fields they care about. Several sources can answer the same
 * question, so many tests are about precedence: a pack index beats jar metadata for the loader,
 * jars in mods shut out the loader's marker files, and level.dat beats the pack for the game
 * version. Table tests that need a folder make a new one per case, so no case sees another's
 * files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/nbt_writer.hpp"
#include "server/services/import/import_unpacked_analysis.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::world::NbtCompound;
using core::world::NbtValue;

constexpr std::string_view kImportId = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
// The full text is compared, so a change of wording in the analysis has to be made here too.
constexpr std::string_view kNoWorld =
    "No Minecraft world directory (level.dat) was detected in the archive. A new world will be generated on boot.";

// An unpacked server folder written by the test.
class Unpacked {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path write(std::string_view name, std::string_view content) const { return dir_.write(name, content); }
  void folder(std::string_view name) const { fs::create_directories(dir_ / name); }

  // The version ends in the length of the id, so jars with ids of different lengths differ in
  // version: "upper" gives 1.0.5. The environment is what the analysis later turns into the mod's
  // side.
  fs::path fabric_jar(std::string_view name, std::string_view id, std::string_view environment = "*") const {
    return jar(name, {{"fabric.mod.json",
                       fmt::format(R"({{"schemaVersion": 1, "id": "{0}", "name": "{0} mod", "version": "1.0.{1}", )"
                                   R"("environment": "{2}"}})",
                                   id, id.size(), environment)}});
  }
  // A valid zip with no mod metadata in it, for the cases where the analysis has to fall back on
  // the file name and the loader found elsewhere.
  fs::path plain_jar(std::string_view name) const { return jar(name, {{"plain/Plain.class", "\xca\xfe\xba\xbe"}}); }
  // The parent folder is made first, so a name such as mods/a.jar works in a folder that is still
  // empty. The returned path lets a test hash the same file the analysis read.
  fs::path jar(std::string_view name, const std::vector<tests::ZipMember>& members) const {
    fs::create_directories((dir_ / name).parent_path());
    return tests::write_zip(dir_ / name, members);
  }

  // A world's level.dat naming `version` (when given) and `data_version`.
  void level_dat(std::string_view world, std::optional<std::string> version, std::int32_t data_version) const {
    NbtCompound data;
    data.emplace("DataVersion", NbtValue{data_version});
    // Without a version the whole Version compound is left out, rather than written with an empty
    // Name, so the analysis has to look elsewhere for the release.
    if (version) data.emplace("Version", NbtValue{NbtCompound{{"Name", NbtValue{*version}}}});
    data.emplace("LevelName", NbtValue{std::string(world)});
    NbtCompound root;
    root.emplace("Data", NbtValue{std::move(data)});
    const auto packed = core::world::nbt_encode_gzip(root);
    // A failed assert returns from this helper only, not from the calling test, which then runs on
    // without a level.dat.
    ASSERT_TRUE(packed);
    write(fmt::format("{}/level.dat", world), std::string(packed->begin(), packed->end()));
  }

  ImportAnalysis analyze() const { return analyze_unpacked_server(std::string(kImportId), path()); }

 private:
  tests::TempDir dir_;
};

// The dependencies are inserted as raw JSON, so a case can pass an array or a number where an
// object or a string belongs. An empty name drops the key altogether instead of writing a blank
// one. For example, "{}" with the name P gives {"formatVersion": 1, "name": "P", "dependencies":
// {}}.
std::string pack_index(std::string_view dependencies, std::string_view name = "") {
  return fmt::format(R"({{"formatVersion": 1, {}"dependencies": {}}})",
                     name.empty() ? std::string() : fmt::format(R"("name": "{}", )", name), dependencies);
}

TEST(ImportUnpackedAnalysis, EmptyFolderGivesTheNoWorldAnalysis) {
  Unpacked server;
  const auto analysis = server.analyze();
  EXPECT_EQ(analysis.import_id, kImportId);
  EXPECT_EQ(analysis.suggested_name, "Imported Server");
  EXPECT_EQ(analysis.minecraft_version, std::nullopt);
  EXPECT_EQ(analysis.data_version, std::nullopt);
  EXPECT_EQ(analysis.detected_loader, "vanilla");
  EXPECT_EQ(analysis.detected_loader_version, std::nullopt);
  EXPECT_EQ(analysis.world, std::nullopt);
  EXPECT_TRUE(analysis.mods.empty());
  EXPECT_TRUE(analysis.configs_found.empty());
  EXPECT_TRUE(analysis.permissions_found.empty());
  EXPECT_FALSE(analysis.server_properties_found);
  EXPECT_FALSE(analysis.server_jar_found);
  EXPECT_FALSE(analysis.bukkit_dimensions_detected);
  EXPECT_EQ(analysis.downgrade_warning, std::nullopt);
  EXPECT_EQ(analysis.migration_notice, std::nullopt);
  // The whole list is compared, so the missing world must be the one and only warning.
  EXPECT_EQ(analysis.warnings, std::vector<std::string>{std::string(kNoWorld)});
}

TEST(ImportUnpackedAnalysis, SuggestedNameIsTheFirstPresentCandidateUnlessBlank) {
  struct Case {
    std::string name;
    std::optional<std::string> pack_name;
    std::string properties;
    std::string expected;
  };
  // The first candidate that is present decides, even when its value is blank. With a pack name of
  // three spaces and server-name=Srv the result is the default name, not Srv, since the search has
  // already stopped at the pack. In the same way an empty server-name hides a usable motd.
  const std::vector<Case> cases = {
      {"pack name first", "Fabric Pack", "server-name=Srv\nmotd=Motd\n", "Fabric Pack"},
      {"then server-name", std::nullopt, "server-name=Srv\nmotd=Motd\n", "Srv"},
      {"then motd", std::nullopt, "motd=Motd\n", "Motd"},
      {"blank pack name does not pass on", "   ", "server-name=Srv\n", "Imported Server"},
      {"empty server-name does not pass on", std::nullopt, "server-name=\nmotd=Motd\n", "Imported Server"},
      {"none", std::nullopt, "level-name=world\n", "Imported Server"},
  };
  for (const auto& c : cases) {
    Unpacked server;
    server.write("server.properties", c.properties);
    // No pack name means no index file at all, so the search starts with the properties.
    if (c.pack_name) server.write("modrinth.index.json", pack_index("{}", *c.pack_name));
    const auto analysis = server.analyze();
    EXPECT_TRUE(analysis.server_properties_found) << c.name;
    EXPECT_EQ(analysis.suggested_name, c.expected) << c.name;
  }
}

TEST(ImportUnpackedAnalysis, PropertiesThatAreNotUtf8CountAsEmpty) {
  Unpacked server;
  // The parser refuses this text with EILSEQ, yet the file is there. The analysis therefore
  // reports it as found and goes on as if it held no keys, so the motd does not become the name.
  server.write("server.properties", "motd=caf\xe9\n");
  const auto analysis = server.analyze();
  EXPECT_TRUE(analysis.server_properties_found);
  EXPECT_EQ(analysis.suggested_name, "Imported Server");
}

TEST(ImportUnpackedAnalysis, PackIndexLoaderByKeyOrderAndGameVersion) {
  struct Case {
    std::string name;
    std::string index;
    std::string loader;
    std::optional<std::string> loader_version;
    std::optional<std::string> game_version;
  };
  // A wrong type is treated differently by field. A loader version of 16 still selects fabric,
  // with an empty version text, while a game version of 1 counts as absent. Where the index cannot
  // be used at all, because it is cut short, is not UTF-8 or has no object at the top, the forge
  // entry inside it has no effect and the loader stays vanilla.
  const std::vector<Case> cases = {
      {"quilt wins over fabric", pack_index(R"({"quilt-loader": "0.26.0", "fabric-loader": "0.16.5"})"), "quilt",
       "0.26.0", std::nullopt},
      {"forge alone", pack_index(R"({"minecraft": "1.20.1", "forge": "47.2.0"})"), "forge", "47.2.0", "1.20.1"},
      {"neoforge wins over forge", pack_index(R"({"neoforge": "21.1.1", "forge": "47.2.0"})"), "neoforge", "21.1.1",
       std::nullopt},
      {"a version that is no string is empty", pack_index(R"({"fabric-loader": 16})"), "fabric", "", std::nullopt},
      {"no loader", pack_index(R"({"minecraft": "1.21.1"})"), "vanilla", std::nullopt, "1.21.1"},
      {"game version not a string", pack_index(R"({"minecraft": 1})"), "vanilla", std::nullopt, std::nullopt},
      {"dependencies not an object", pack_index(R"(["forge"])"), "vanilla", std::nullopt, std::nullopt},
      {"top level not an object", R"([{"dependencies": {"forge": "1"}}])", "vanilla", std::nullopt, std::nullopt},
      {"invalid JSON", R"({"dependencies": {"forge": "1"})", "vanilla", std::nullopt, std::nullopt},
      {"not UTF-8", "{\"name\": \"\xff\", \"dependencies\": {\"forge\": \"1\"}}", "vanilla", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Unpacked server;
    server.write("modrinth.index.json", c.index);
    const auto analysis = server.analyze();
    EXPECT_EQ(analysis.detected_loader, c.loader) << c.name;
    // An empty text and no value are different results here: the first means a loader was named
    // without a usable version, the second that no version was given.
    EXPECT_EQ(analysis.detected_loader_version, c.loader_version) << c.name;
    EXPECT_EQ(analysis.minecraft_version, c.game_version) << c.name;
  }
}

TEST(ImportUnpackedAnalysis, ModsAreJarsDirectlyInModsInAnyCase) {
  Unpacked server;
  // The one entry of the folder that qualifies. The others fail on the suffix, on having nothing
  // before it, on lying one level deeper or on being a folder.
  const auto jar = server.fabric_jar("mods/Mod.JAR", "upper");
  server.fabric_jar("mods/mod.jar.disabled", "disabled");
  server.fabric_jar("mods/.jar", "dotonly");
  server.fabric_jar("mods/sub/inner.jar", "inner");
  server.folder("mods/folder.jar");
  server.write("mods/readme.txt", "not a mod");
  const auto analysis = server.analyze();
  ASSERT_EQ(analysis.mods.size(), 1U);
  const auto& mod = analysis.mods[0];
  EXPECT_EQ(mod.filename, "Mod.JAR");
  EXPECT_EQ(mod.id, "upper");
  EXPECT_EQ(mod.name, "upper mod");
  // The id "upper" has five characters, and fabric_jar puts that number last.
  EXPECT_EQ(mod.version, "1.0.5");
  EXPECT_EQ(mod.loader, "fabric");
  EXPECT_EQ(mod.side, "both");
  EXPECT_TRUE(mod.verified);
  EXPECT_EQ(mod.sha1, core::crypto::hash_file_sha1(jar).value());
  EXPECT_EQ(mod.murmur3, core::crypto::file_fingerprint_murmur3(jar).value());
  // Rules out a zero on both sides, which the comparison above would accept.
  EXPECT_NE(mod.murmur3, 0U);
}

TEST(ImportUnpackedAnalysis, JarNames) {
  struct Case {
    std::string name;
    bool jar;
  };
  // At least one character must stand before the suffix, so "..jar" passes with the stem "." while
  // ".jar" does not. The suffix ignores case, but the byte 0xe1 does not pass for an a.
  const std::vector<Case> cases = {
      {"a.jar", true},       {"Mod.JAR", true},     {"x.Jar", true},     {"..jar", true},
      {".jar", false},       {"a.jar.disabled", false}, {"jar", false},  {"a.jarx", false},
      {"a.", false},         {"", false},           {"a.j\xe1r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_jar_name(c.name), c.jar) << c.name;
}

TEST(ImportUnpackedAnalysis, JarWithoutMetadataIsNamedByItsStem) {
  Unpacked server;
  const auto jar = server.plain_jar("mods/Some-Library.jar");
  // A file that cannot be opened as a zip is still listed as a mod, because its name alone makes
  // it a candidate. It is merely left unverified.
  server.write("mods/..jar", "not even a zip");
  const auto analysis = server.analyze();
  ASSERT_EQ(analysis.mods.size(), 2U);
  // The mods come in the order the folder lists them, which is not fixed, so the two are told
  // apart by file name.
  for (const auto& mod : analysis.mods) {
    EXPECT_FALSE(mod.verified) << mod.filename;
    EXPECT_EQ(mod.version, "unknown") << mod.filename;
    EXPECT_EQ(mod.side, "both") << mod.filename;
    EXPECT_EQ(mod.loader, "vanilla") << mod.filename;
    EXPECT_EQ(mod.name, mod.id) << mod.filename;
    // A SHA-1 is 20 bytes, which makes 40 hex digits. The hash is present even for the file that
    // is no zip.
    EXPECT_EQ(mod.sha1.size(), 40U) << mod.filename;
    if (mod.filename == "Some-Library.jar") {
      EXPECT_EQ(mod.id, "Some-Library");
      EXPECT_EQ(mod.sha1, core::crypto::hash_file_sha1(jar).value());
    } else {
      EXPECT_EQ(mod.filename, "..jar");
      EXPECT_EQ(mod.id, ".");
    }
  }
  EXPECT_EQ(analysis.detected_loader, "vanilla");
}

TEST(ImportUnpackedAnalysis, JarWithoutMetadataTakesTheLoaderDetectedSoFar) {
  // The listing order decides, so the expectation follows the order the folder lists.
  for (const bool fabric_written_first : {true, false}) {
    Unpacked server;
    // Writing the jars in both orders gives the file system a chance to list them both ways, but
    // does not force it. The names suggest an order that directory_iterator does not promise.
    if (fabric_written_first) server.fabric_jar("mods/a-fabric.jar", "fab");
    server.plain_jar("mods/b-plain.jar");
    if (!fabric_written_first) server.fabric_jar("mods/a-fabric.jar", "fab");
    std::vector<std::string> listed;
    // Listed before the analysis and with nothing written in between, so the analysis is expected
    // to meet the jars in this same order.
    for (const auto& entry : fs::directory_iterator(server.path() / "mods")) listed.push_back(entry.path().filename());
    const auto analysis = server.analyze();
    ASSERT_EQ(analysis.mods.size(), 2U);
    EXPECT_EQ(analysis.mods[0].filename, listed[0]);
    EXPECT_EQ(analysis.mods[1].filename, listed[1]);
    const bool plain_first = listed[0] == "b-plain.jar";
    const auto& plain = analysis.mods[plain_first ? 0 : 1];
    const auto& fabric = analysis.mods[plain_first ? 1 : 0];
    EXPECT_TRUE(fabric.verified);
    EXPECT_EQ(fabric.loader, "fabric");
    EXPECT_FALSE(plain.verified);
    // When the plain jar is met first no loader is known yet and it gets vanilla. When it comes
    // second the fabric jar has already set the loader, and it takes that one. It is not corrected
    // afterwards, although the overall result is fabric both times.
    EXPECT_EQ(plain.loader, plain_first ? "vanilla" : "fabric");
    EXPECT_EQ(analysis.detected_loader, "fabric");
  }
}

TEST(ImportUnpackedAnalysis, JarMetadataDoesNotReplaceAPackLoader) {
  Unpacked server;
  server.write("modrinth.index.json", pack_index(R"({"forge": "47.2.0"})"));
  server.fabric_jar("mods/fab.jar", "fab");
  server.plain_jar("mods/plain.jar");
  const auto analysis = server.analyze();
  EXPECT_EQ(analysis.detected_loader, "forge");
  EXPECT_EQ(analysis.detected_loader_version, "47.2.0");
  // A verified jar keeps the loader from its own metadata even against the pack. One without
  // metadata takes the loader detected so far, which the pack has set to forge before the jars are
  // read, so the listing order does not matter here.
  for (const auto& mod : analysis.mods) EXPECT_EQ(mod.loader, mod.verified ? "fabric" : "forge") << mod.filename;
}

TEST(ImportUnpackedAnalysis, SideFromTheMetadataEnvironment) {
  struct Case {
    std::string environment;
    std::string side;
  };
  // Case is ignored, and a value that is neither client nor server, such as "dedicated", counts as
  // both.
  const std::vector<Case> cases = {{"CLIENT", "client"}, {"client", "client"}, {"Server", "server"},
                                   {"*", "both"},        {"both", "both"},     {"dedicated", "both"}};
  for (const auto& c : cases) {
    Unpacked server;
    server.fabric_jar("mods/m.jar", "m", c.environment);
    const auto analysis = server.analyze();
    ASSERT_EQ(analysis.mods.size(), 1U) << c.environment;
    EXPECT_EQ(analysis.mods[0].side, c.side) << c.environment;
  }
}

TEST(ImportUnpackedAnalysis, ForgeMetadataGivesForge) {
  Unpacked server;
  // The loaderVersion in this metadata is a range the mod accepts, not the version installed, so
  // the detected loader version below stays unset.
  server.jar("mods/forgemod.jar", {{"META-INF/mods.toml", "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n"
                                                          "license=\"MIT\"\n[[mods]]\nmodId=\"forgemod\"\n"
                                                          "version=\"4.5.6\"\ndisplayName=\"Forge Mod\"\n"}});
  const auto analysis = server.analyze();
  ASSERT_EQ(analysis.mods.size(), 1U);
  EXPECT_EQ(analysis.mods[0].id, "forgemod");
  EXPECT_EQ(analysis.mods[0].loader, "forge");
  EXPECT_EQ(analysis.detected_loader, "forge");
  EXPECT_EQ(analysis.detected_loader_version, std::nullopt);
}

TEST(ImportUnpackedAnalysis, ServerFilesTellTheLoaderOnlyWithoutJars) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string loader;
  };
  // The markers are tried in the order quilt, fabric, neoforge, forge, and the first hit decides.
  // Each must also be of the right kind: a folder named like the launch jar or a file named like
  // the libraries folder proves nothing, and the result stays vanilla.
  const std::vector<Case> cases = {
      {".quilt", {".quilt"}, {}, "quilt"},
      {"quilt launch jar", {}, {"quilt-server-launch.jar"}, "quilt"},
      {".fabric", {".fabric"}, {}, "fabric"},
      {"fabric launch jar", {}, {"fabric-server-launch.jar"}, "fabric"},
      {"neoforged libraries", {"libraries/net/neoforged"}, {}, "neoforge"},
      {"forge libraries", {"libraries/net/minecraftforge"}, {}, "forge"},
      {"quilt before forge", {".quilt", "libraries/net/minecraftforge"}, {}, "quilt"},
      {"fabric before neoforge", {"libraries/net/neoforged"}, {"fabric-server-launch.jar"}, "fabric"},
      {"a folder named like the launch jar", {"fabric-server-launch.jar"}, {}, "vanilla"},
      {"a file named like the libraries", {"libraries/net"}, {"libraries/net/minecraftforge"}, "vanilla"},
      {"nothing", {}, {"server.jar"}, "vanilla"},
  };
  for (const auto& c : cases) {
    Unpacked server;
    for (const auto& folder : c.folders) server.folder(folder);
    for (const auto& file : c.files) server.write(file, "x");
    const auto analysis = server.analyze();
    EXPECT_EQ(analysis.detected_loader, c.loader) << c.name;
    // Markers tell which loader it is but give no version.
    EXPECT_EQ(analysis.detected_loader_version, std::nullopt) << c.name;
  }

  // One jar in mods is enough to keep the markers from being looked at, even if the jar says
  // nothing about a loader. Both fabric markers are present here and the result is still vanilla.
  Unpacked with_jars;
  with_jars.plain_jar("mods/plain.jar");
  with_jars.write("fabric-server-launch.jar", "x");
  with_jars.folder(".fabric");
  EXPECT_EQ(with_jars.analyze().detected_loader, "vanilla");

  // A loader from the pack index also comes before the markers, with no jar involved.
  Unpacked with_pack;
  with_pack.write("modrinth.index.json", pack_index(R"({"forge": "47.2.0"})"));
  with_pack.write("fabric-server-launch.jar", "x");
  EXPECT_EQ(with_pack.analyze().detected_loader, "forge");
}

TEST(ImportUnpackedAnalysis, ConfigFoldersAndPlayerListsInListOrder) {
  Unpacked server;
  server.folder("worldedit");
  server.folder("config");
  server.write("kubejs", "a file, not a folder");
  server.folder("real-openloader");
  // The target is relative and resolves from the link's own folder. Links to a folder here, and to
  // a file further down, count like the real thing and are reported under the link's name.
  fs::create_directory_symlink("real-openloader", server.path() / "openloader");
  server.write("usercache.json", "[]");
  server.write("ops.json", "[]");
  // A folder with a player list's name must not be reported, just as the plain file kubejs must
  // not appear among the config folders.
  server.folder("whitelist.json");
  server.write("real-bans.json", "[]");
  fs::create_symlink("real-bans.json", server.path() / "banned-ips.json");
  const auto analysis = server.analyze();
  EXPECT_EQ(analysis.configs_found, (std::vector<std::string>{"config", "openloader", "worldedit"}));
  // The order is that of the analysis's own list, neither the order of writing, where
  // usercache.json came first, nor the alphabet, which would put banned-ips.json first.
  EXPECT_EQ(analysis.permissions_found, (std::vector<std::string>{"ops.json", "banned-ips.json", "usercache.json"}));
}

TEST(ImportUnpackedAnalysis, LevelDatVersionBeatsThePackVersion) {
  Unpacked server;
  server.write("modrinth.index.json", pack_index(R"({"minecraft": "1.20.1"})"));
  server.level_dat("world", "1.21.4", 4189);
  const auto analysis = server.analyze();
  ASSERT_TRUE(analysis.world);
  EXPECT_EQ(analysis.minecraft_version, "1.21.4");
  // The data version comes from level.dat alone, as the pack index has no such number.
  EXPECT_EQ(analysis.data_version, 4189U);
  EXPECT_EQ(analysis.downgrade_warning, std::nullopt);
  EXPECT_TRUE(analysis.warnings.empty());
}

TEST(ImportUnpackedAnalysis, LevelDatVersionThatIsNoVersionTextIsIgnored) {
  Unpacked server;
  server.write("modrinth.index.json", pack_index(R"({"minecraft": "1.20.1"})"));
  server.level_dat("world", "../../1.21", 3955);
  const auto analysis = server.analyze();
  ASSERT_TRUE(analysis.world);
  // Only the path-like text is ruled out. The test requires some version but does not fix which
  // fallback supplies it, the pack or the data version.
  ASSERT_TRUE(analysis.minecraft_version);
  EXPECT_NE(*analysis.minecraft_version, "../../1.21");
}

TEST(ImportUnpackedAnalysis, OlderVersionThanTheWorldsDataWarnsOfADowngrade) {
  Unpacked server;
  server.level_dat("world", "1.20.1", 3955);  // saved by 1.21.1, named 1.20.1
  const auto analysis = server.analyze();
  ASSERT_TRUE(analysis.world);
  EXPECT_EQ(analysis.data_version, 3955U);
  EXPECT_EQ(analysis.minecraft_version, "1.20.1");
  // Asserted first, so that an analysis without a warning stops here instead of reaching the
  // comparison.
  ASSERT_TRUE(analysis.downgrade_warning);
  // The expected text comes from the same function with the same two values, so this pins the
  // inputs used and not the wording.
  EXPECT_EQ(analysis.downgrade_warning, core::world::check_version_downgrade(3955, "1.20.1"));
}

TEST(ImportUnpackedAnalysis, WorldNamedByLevelNameWithLayoutNotice) {
  // A classic world is told of its move to the unified layout only when the
  // version it launches with (its own, else the default 1.21.4) makes that move.
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::optional<std::string> version;
    std::string layout;
    std::optional<std::string> notice_start;
    bool bukkit;
  };
  // The place of the nether folder separates the two old layouts: DIM-1 inside survival is the
  // classic one, while DIM-1 inside the sibling survival_nether is the Bukkit split. The version
  // decides the notice for both of these but not for the unified layout, which gets one on 1.21.1
  // as well. The Bukkit flag follows the folders and is set whatever the version.
  const std::vector<Case> cases = {
      {"classic on 26", {"survival/region", "survival/DIM-1/region"}, "26.1", "legacy_1_21",
       "Legacy world layout detected.", false},
      {"classic on 1.21", {"survival/region", "survival/DIM-1/region"}, "1.21.4", "legacy_1_21", std::nullopt, false},
      {"classic, version from its data", {"survival/region"}, std::nullopt, "legacy_1_21", std::nullopt, false},
      {"unified", {"survival/dimensions/minecraft/overworld/region"}, "26.1", "unified_26", "Modern 26.x world layout",
       false},
      {"unified on 1.21", {"survival/dimensions/minecraft/overworld/region"}, "1.21.1", "unified_26",
       "Modern 26.x world layout", false},
      {"bukkit split on 26", {"survival/region", "survival_nether/DIM-1/region"}, "26.1", "bukkit_split",
       "Legacy world layout", true},
      {"bukkit split on 1.21", {"survival/region", "survival_nether/DIM-1/region"}, "1.21.1", "bukkit_split",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked server;
    server.write("server.properties", "level-name=survival\n");
    // A complete second world, so the result depends on level-name and not on there being only one
    // level.dat.
    server.level_dat("world", "1.21.1", 3955);  // the level name's folder wins
    server.level_dat("survival", c.version, 3955);
    for (const auto& folder : c.folders) server.folder(folder);
    const auto analysis = server.analyze();
    ASSERT_TRUE(analysis.world);
    EXPECT_EQ(analysis.world->folder_name, "survival");
    EXPECT_EQ(analysis.world->detected_layout, c.layout);
    EXPECT_EQ(analysis.migration_notice.has_value(), c.notice_start.has_value());
    // The check above does not stop the test when the two disagree, so both are tested again
    // before they are read.
    if (analysis.migration_notice && c.notice_start) {
      EXPECT_TRUE(analysis.migration_notice->starts_with(*c.notice_start)) << *analysis.migration_notice;
    }
    EXPECT_EQ(analysis.bukkit_dimensions_detected, c.bukkit);
    // The flag is given twice, on the analysis and on its world, and the two must agree.
    EXPECT_EQ(analysis.bukkit_dimensions_detected, analysis.world->bukkit_dimensions_detected);
    EXPECT_TRUE(analysis.warnings.empty());
  }
}

TEST(ImportUnpackedAnalysis, APackVersionDecidesTheNoticeOfAWorldWithoutOne) {
  Unpacked server;
  server.write("modrinth.index.json", pack_index(R"({"minecraft": "26.1"})"));
  server.level_dat("world", std::nullopt, 1);  // a data version no release is known by
  server.folder("world/region");
  const auto analysis = server.analyze();
  EXPECT_EQ(analysis.minecraft_version, "26.1");
  // A classic world gets this notice only for a version that moves to the unified layout. Neither
  // the world's Name, which is absent, nor its data version can supply one, so the notice shows
  // that the pack's 26.1 was used.
  ASSERT_TRUE(analysis.migration_notice);
  EXPECT_TRUE(analysis.migration_notice->starts_with("Legacy world layout detected.")) << *analysis.migration_notice;
}

TEST(ImportUnpackedAnalysis, AServerJarIsAJarDirectlyInTheTopFolder) {
  struct Case {
    std::string name;
    std::string file;     // written as a file, empty for none
    std::string folder;   // made as a folder, empty for none
    bool found;
  };
  // The name and the place decide, with the suffix in either case. A jar one level down in mods
  // does not count, nor does a folder with a jar's name.
  const std::vector<Case> cases = {
      {"vanilla jar", "server.jar", "", true},
      {"named by its release", "minecraft_server.1.21.4.JAR", "", true},
      {"launcher jar", "fabric-server-launch.jar", "", true},
      {"only a mod", "mods/lithium.jar", "", false},
      {"a folder named like a jar", "", "server.jar", false},
      {"a readme", "readme.txt", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked server;
    // The content is three letters and no zip, so the jar must be recognised without being opened.
    if (!c.file.empty()) server.write(c.file, "jar");
    if (!c.folder.empty()) server.folder(c.folder);
    EXPECT_EQ(server.analyze().server_jar_found, c.found);
  }
}

TEST(ImportUnpackedAnalysis, LeavesTheFolderUnchanged) {
  Unpacked server;
  server.write("server.properties", "motd=x\n");
  server.fabric_jar("mods/a.jar", "a");
  server.level_dat("world", "1.21.1", 3955);
  auto listing = [&] {
    std::vector<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(server.path())) {
      // Joins each path with its file size, or 0 for a folder, so a file that is added, removed,
      // renamed or resized changes the list.
      all.push_back(fmt::format("{} {}", entry.path().string(), entry.is_regular_file() ? entry.file_size() : 0));
    }
    // The iterator promises no order, so both listings are sorted before they are compared.
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = listing();
  (void)server.analyze();
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace dravik::server::services
