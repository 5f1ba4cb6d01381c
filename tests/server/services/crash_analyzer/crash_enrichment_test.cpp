// The lookups that turn a missing-mod or duplicate-mod diagnosis into a
// ready fix: names as the platforms know them, the order the platforms are
// asked in, and jars paired by what they say they are.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/services/crash_analyzer/crash_enrichment.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/instance/registry_fixture.hpp"

namespace dravik::tests {
namespace {

namespace crash = server::services::crash_analyzer;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A deadline no lookup of these tests reaches; the tests never wait on it.
Clock::time_point far_deadline() { return Clock::now() + std::chrono::hours(1); }

// Each row pairs a raw mod id with the name expected for a platform lookup. The lookup test for
// "Fabric_API-fabric" further down relies on the same result, because its canned answer sits under
// "fabric-api".
TEST(CrashEnrichmentTest, NormalisesModIdsForThePlatforms) {
  struct Case {
    std::string text;
    std::string name;
  };
  // "Fabric_API-fabric" is lower-cased, its underscore becomes a hyphen and the loader suffix
  // goes, which gives "fabric-api". One suffix at most is taken off, so "foo-quilt-fabric" keeps
  // "-quilt". "mod-forge" is cut to three letters, but "ab-forge" stays whole, since only two
  // would be left. Outer spaces and the closing 2 of " cloth_config2 " are dropped as well. A bare
  // "fabric" in either case becomes "fabric-api", and lower-casing reaches letters outside ASCII.
  const Case cases[] = {
      {"Fabric_API-fabric", "fabric-api"},
      {"  cloth_config2 ", "cloth-config"},
      {"mod-forge", "mod"},
      {"ab-forge", "ab-forge"},
      {"foo-neoforge", "foo"},
      {"foo-quilt-fabric", "foo-quilt"},
      {"lib-common", "lib"},
      {"fabric", "fabric-api"},
      {"FABRIC", "fabric-api"},
      {"Ünïcode_Mod", "ünïcode-mod"},
      {"sodium", "sodium"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(crash::normalize_mod_name(c.text), c.name) << c.text;
}

// The extension is compared exactly as std::filesystem sees it. "Cool.JAR" differs in case, ".jar"
// is a dot file without an extension, and the extension of "b.jar.disabled" is ".disabled", while
// "d.e.jar" passes because only its last part counts.
TEST(CrashEnrichmentTest, ListsOnlyEntriesWithTheJarExtension) {
  TempDir dir;
  for (const char* name : {"a.jar", "Cool.JAR", ".jar", "b.jar.disabled", "c.zip", "no-extension", "d.e.jar"}) {
    dir.write(std::string("mods/") + name, "x");
  }
  // A folder with a fitting name is listed too, so whoever reads the entries must cope with one
  // that cannot be opened as a zip.
  fs::create_directories(dir.path() / "mods/folder.jar");
  std::vector<std::string> names;
  for (const auto& path : crash::list_jar_files(dir.path() / "mods")) names.push_back(path.filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jar", "d.e.jar", "folder.jar"}));
  // A folder that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(crash::list_jar_files(dir.path() / "none").empty());
}

// Builds a zip whose single entry is a Fabric manifest. The id and version inside it are what
// pairing goes by, so a test can give the file any name it likes.
std::string fabric_jar(std::string_view id, std::string_view version) {
  return build_zip({{"fabric.mod.json", json{{"schemaVersion", 1}, {"id", id}, {"version", version}}.dump()}});
}

// Every case writes its jars into a new instance folder and looks for one pair. In the expected
// action the file to delete comes first and the one to keep second.
TEST(CrashEnrichmentTest, PairsDuplicatesByModIdAndProposesTheOlder) {
  struct Jar {
    std::string name;
    std::string id;  // empty: not a mod jar
    std::string version;
  };
  struct Case {
    std::string title;
    std::vector<Jar> jars;
    std::optional<crash::RemoveDuplicateMod> expected;
  };
  // In the renamed case "Thing.jar" holds thing 2.0 and "other-name.jar" holds thing 1.0. The ids
  // match although the file names share nothing, and 1.0 is the lower version, so "other-name.jar"
  // is the one to delete. The two fabric jars show the reverse: similar names with different ids
  // make no pair.
  const Case cases[] = {
      {"same id, older deleted",
       {{"sodium-fabric-0.5.8.jar", "sodium", "0.5.8"}, {"sodium-fabric-0.5.3.jar", "sodium", "0.5.3"},
        {"lithium-0.11.jar", "lithium", "0.11"}},
       crash::RemoveDuplicateMod{"sodium-fabric-0.5.3.jar", "sodium-fabric-0.5.8.jar"}},
      {"a shared name prefix is not a duplicate",
       {{"fabric-api-0.92.jar", "fabric-api", "0.92"}, {"fabric-language-kotlin-1.10.jar", "fabric-language-kotlin", "1.10"}},
       std::nullopt},
      {"renamed copies of one mod are",
       {{"Thing.jar", "thing", "2.0"}, {"other-name.jar", "thing", "1.0"}},
       crash::RemoveDuplicateMod{"other-name.jar", "Thing.jar"}},
      {"the game itself is never proposed",
       {{"minecraft-a.jar", "minecraft", "1"}, {"minecraft-b.jar", "minecraft", "2"}},
       std::nullopt},
      {"unreadable jars are left out",
       {{"broken-1.jar", "", ""}, {"broken-2.jar", "", ""}},
       std::nullopt},
      {"one jar", {{"only.jar", "only", "1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "mods");
    for (const Jar& jar : c.jars) {
      // An empty id writes plain text in place of a zip. Two such files must not be paired merely
      // because neither has an id.
      dir.write("mods/" + jar.name, jar.id.empty() ? std::string("not a zip") : fabric_jar(jar.id, jar.version));
    }
    const auto found = crash::find_duplicate_jars(dir.path(), far_deadline());
    // Both sides must agree on having a value before either is dereferenced below. A failed ASSERT
    // leaves the whole test, so later cases do not run after it.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.title;
    if (found) {
      // Equal versions fall back to listing order, which the file system decides.
      EXPECT_EQ(*found, *c.expected) << c.title;
    }
  }
}

// The two jars behind the link would be a valid pair, versions 1 and 2 of "thing". An empty result
// therefore comes from refusing the link and not from a lack of duplicates.
TEST(CrashEnrichmentTest, JarsBehindALinkOutOfTheInstanceAreNotRead) {
  TempDir outside;
  outside.write("mods/a-1.jar", fabric_jar("thing", "1"));
  outside.write("mods/a-2.jar", fabric_jar("thing", "2"));
  TempDir instance;
  fs::create_directory_symlink(outside.path() / "mods", instance.path() / "mods");
  EXPECT_FALSE(crash::find_duplicate_jars(instance.path(), far_deadline()));
}

// Enrichment changes the analysis in place, and only its primary action. The jars lie in the
// instance's own mods folder although the call is given the server folder, so the expected pair
// also shows that this place is searched.
TEST(CrashEnrichmentTest, OnlyDuplicateAndMissingModDiagnosesAreCompleted) {
  RegistryFixture registry;
  registry.write_record("alpha", R"({"id": "alpha", "name": "Alpha", "minecraftVersion": "1.20.1",
                                     "internalMcPort": 25700, "externalMcPort": 25570})");
  registry.dir().write("instances/alpha/mods/thing-1.jar", fabric_jar("thing", "1.0"));
  registry.dir().write("instances/alpha/mods/thing-2.jar", fabric_jar("thing", "2.0"));
  const auto instances = registry.open();
  ASSERT_TRUE(instances);
  struct Case {
    crash::CrashCategory category;
    std::string id;
    std::optional<crash::CrashRemediationAction> expected;
  };
  // The first row is the only one with both a fitting category and a registered id. "../alpha"
  // must yield nothing, even though it carries the name of an existing instance.
  const Case cases[] = {
      {crash::CrashCategory::duplicateMods, "alpha", crash::RemoveDuplicateMod{"thing-1.jar", "thing-2.jar"}},
      {crash::CrashCategory::outOfMemory, "alpha", std::nullopt},
      {crash::CrashCategory::modIncompatibility, "alpha", std::nullopt},
      {crash::CrashCategory::duplicateMods, "unknown", std::nullopt},
      {crash::CrashCategory::duplicateMods, "../alpha", std::nullopt},
  };
  for (const Case& c : cases) {
    crash::CrashAnalysis analysis;
    analysis.category = c.category;
    analysis.title = "Duplicate Mods";
    crash::enrich_crash_analysis(*instances, crash::ModPlatforms{}, c.id, registry.instances() / c.id / "server",
                                 analysis, far_deadline());
    EXPECT_EQ(analysis.primary_action, c.expected) << c.id << " " << static_cast<int>(c.category);
    EXPECT_EQ(analysis.title, "Duplicate Mods");
  }
}

// Sends both platform clients to one canned upstream. Its request counters let the tests check
// which platform was asked, and whether one was asked at all, besides what was found.
class MissingModLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace modrinth = core::api::modrinth;
    namespace curseforge = core::api::curseforge;
    platforms_.modrinth =
        std::make_shared<const modrinth::Client>(upstream_.routed(modrinth::Client::default_options()));
    platforms_.curseforge =
        std::make_shared<const curseforge::Client>("key", upstream_.routed(curseforge::Client::default_options()));
  }

  static json version(std::string name, std::string number, std::vector<json> files) {
    return {{"id", "V-" + number}, {"project_id", "P"}, {"name", name}, {"version_number", number},
            {"files", files}, {"dependencies", json::array()}};
  }
  // The address is built from the file name, so the address in a result tells which file was
  // picked.
  static json file(std::string filename, bool primary) {
    return {{"hashes", {{"sha1", "00"}}}, {"url", "https://cdn.modrinth.com/" + filename}, {"filename", filename},
            {"primary", primary}, {"size", 1}};
  }

  // Game version and loader are fixed here; the tests vary only the dependency and the deadline.
  std::optional<crash::MissingModInstall> find(std::string_view dependency,
                                               Clock::time_point deadline = far_deadline()) {
    return crash::find_missing_mod(platforms_, dependency, "1.20.1", "fabric", deadline);
  }

  // Declared before platforms_ and so destroyed after it: the clients go first, while the upstream
  // they were routed to still exists.
  CannedUpstream upstream_;
  crash::ModPlatforms platforms_;
};

// Neither file of version 0.92 is marked primary, so the first one, "one.jar", is used. The older
// version does have a primary file, but it is not considered, since the first listed version
// already offers something to install.
TEST_F(MissingModLookupTest, ModrinthByNameTakesTheFirstVersionsPrimaryElseFirstFile) {
  upstream_.put_json("/v2/project/fabric-api/version",
                     json::array({version("Fabric API 0.92", "0.92", {file("one.jar", false), file("two.jar", false)}),
                                  version("Older", "0.91", {file("old.jar", true)})})
                         .dump());
  const auto found = find("Fabric_API-fabric");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, (crash::InstallMissingMod{"modrinth", "fabric-api", "Fabric API 0.92", "one.jar",
                                                    "https://cdn.modrinth.com/one.jar", "0.92"}));
  EXPECT_EQ(found->display_name, "Fabric API 0.92");
  // An answer from Modrinth ends the lookup before CurseForge is asked.
  EXPECT_EQ(upstream_.host_requests(kCurseForgeApiHost), 0);
}

// No answer is canned for the project path of "lithium" itself, so the lookup goes on to the
// search and uses the project id of its first hit. The version has an empty name, which is why the
// display name falls back to the hit's title.
TEST_F(MissingModLookupTest, ModrinthSearchIsTriedWithTheFirstHitsProjectId) {
  upstream_.put_json("/v2/search", json{{"hits", json::array({{{"project_id", "AbCd"}, {"title", "Lithium"}},
                                                             {{"project_id", "Other"}, {"title", "Other"}}})}}
                                       .dump());
  upstream_.put_json("/v2/project/AbCd/version",
                     json::array({version("", "0.11", {file("lithium.jar", true)})}).dump());
  const auto found = find("lithium");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action.project_id, "AbCd");
  EXPECT_EQ(found->action.project_name, "Lithium");
  EXPECT_EQ(found->display_name, "Lithium");
  EXPECT_EQ(found->action.file_name, "lithium.jar");
  EXPECT_EQ(upstream_.requests("/v2/project/Other/version"), 0);
}

// With nothing canned for Modrinth, the lookup reaches CurseForge. File 1 lists only 1.19.2 and is
// passed over; files 2 and 3 both list 1.20.1, and the earlier one is proposed. The numeric
// project id 77 turns into the text "77", and the file's display name fills the version field.
TEST_F(MissingModLookupTest, CurseForgeProposesTheFileListingTheGameVersion) {
  const auto cf_file = [](std::int64_t id, std::vector<std::string> versions) {
    return json{{"id", id}, {"modId", 77}, {"displayName", "Thing " + std::to_string(id)},
                {"fileName", "thing-" + std::to_string(id) + ".jar"},
                {"downloadUrl", "https://edge.forgecdn.net/files/" + std::to_string(id)},
                {"gameVersions", versions}};
  };
  upstream_.put_json("/v1/mods/search",
                     json{{"data", json::array({{{"id", 77}, {"name", "Thing"}, {"slug", "thing"},
                                                 {"latestFiles", json::array({cf_file(1, {"1.19.2"}),
                                                                              cf_file(2, {"Fabric", "1.20.1"}),
                                                                              cf_file(3, {"1.20.1"})})}}})}}
                         .dump());
  const auto found = find("thing");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, (crash::InstallMissingMod{"curseforge", "77", "Thing", "thing-2.jar",
                                                    "https://edge.forgecdn.net/files/2", "Thing 2"}));
}

TEST_F(MissingModLookupTest, NothingFoundOrNoTimeLeftGivesNoAction) {
  EXPECT_FALSE(find("nothing-anywhere"));
  upstream_.put_json("/v2/project/sodium/version", json::array({version("Sodium", "1", {file("s.jar", true)})}).dump());
  // Counted after the failed lookup above, so that only requests made past the deadline could
  // change the number.
  const int asked = upstream_.total_requests();
  EXPECT_FALSE(find("sodium", Clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(upstream_.total_requests(), asked);
  // The same lookup succeeds with time left, which shows that the deadline caused the empty result
  // and not the canned answer.
  EXPECT_TRUE(find("sodium"));
}

}  // namespace
}  // namespace dravik::tests
