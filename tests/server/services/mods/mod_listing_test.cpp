// Listing an instance's mods: when a row is refreshed against the platforms,
// how a repaired row reaches the manifest, and the jars on disk that no row
// names.

#include "server/services/mods/mod_listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server/services/mods/listsync_support.hpp"

namespace dravik::server::services::listsync_testing {
namespace {

using ::testing::ElementsAre;

// The segment after /data/ is the project id. The refresh test below expects it, AbC123, to
// replace a numeric CurseForge id.
constexpr std::string_view kModrinthDownload = "https://cdn.modrinth.com/data/AbC123/versions/v1/sodium.jar";

// Sets only what decides which platform a row belongs to. Hashes, icon and links are added by the
// cases that need them, and a fingerprint left alone stays 0.
ModEntry entry(std::string filename, std::optional<std::string> origin, std::optional<std::string> id = std::nullopt) {
  auto row = testing::mod(std::move(filename));
  row.origin = std::move(origin);
  row.id = std::move(id);
  return row;
}

// A Modrinth row that lacks nothing.
ModEntry healthy_modrinth(std::string filename) {
  // Has a plain alphanumeric id, a SHA-1, an icon and a link to modrinth.com. The cases below
  // spoil one of these at a time to show that each matters by itself.
  auto row = entry(std::move(filename), "modrinth", "AbC123");
  row.sha1 = std::string(40, 'a');
  row.icon_url = "https://cdn.modrinth.com/icon.png";
  row.project_url = "https://modrinth.com/mod/sodium";
  return row;
}

// Keeps the order of the rows, so ElementsAre on the result checks the order of the listing too.
std::vector<std::string> filenames(const std::vector<ModEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.filename);
  return names;
}

TEST(ModEntryNeedsRefresh, HoldsForRowsThePlatformsCanRepair) {
  struct Case {
    const char* name;
    ModEntry row;
    bool refresh;
  };
  // Takes the row by value, so each case changes a copy of its own.
  const auto with = [](ModEntry row, auto change) {
    change(row);
    return row;
  };
  // A row is refreshed only if something is wrong and the platform can be asked about it. A
  // Modrinth row without a SHA-1 stays as it is however much it lacks, and so does a CurseForge
  // row with fingerprint 0; with fingerprint 7 the same missing icon does trigger a refresh. A
  // CurseForge origin on a Modrinth download is the exception: it needs no fingerprint.
  const std::vector<Case> cases = {
      {"healthy modrinth row", healthy_modrinth("a.jar"), false},
      {"modrinth row without sha1 lacking everything", entry("a.jar", "modrinth"), false},
      {"modrinth row without icon", with(healthy_modrinth("a.jar"), [](ModEntry& r) { r.icon_url.reset(); }), true},
      {"modrinth row with a numeric-free dirty id",
       with(healthy_modrinth("a.jar"), [](ModEntry& r) { r.id = "AbC-123"; }), true},
      {"modrinth row with empty id", with(healthy_modrinth("a.jar"), [](ModEntry& r) { r.id = ""; }), true},
      {"modrinth row without project link",
       with(healthy_modrinth("a.jar"), [](ModEntry& r) { r.project_url.reset(); }), true},
      {"modrinth row linking elsewhere",
       with(healthy_modrinth("a.jar"), [](ModEntry& r) { r.project_url = "https://example.org/sodium"; }), true},
      {"curseforge row with icon",
       with(entry("a.jar", "curseforge", "42"), [](ModEntry& r) { r.icon_url = "i"; r.murmur3 = 7; }), false},
      {"curseforge row with fingerprint 0", entry("a.jar", "curseforge", "42"), false},
      {"curseforge row without icon", with(entry("a.jar", "curseforge", "42"), [](ModEntry& r) { r.murmur3 = 7; }),
       true},
      {"curseforge origin on a modrinth download",
       with(entry("a.jar", "curseforge", "42"), [](ModEntry& r) {
         // The icon is filled in so that its absence cannot be the reason; only origin and
         // download host disagree here.
         r.icon_url = "i";
         r.download_url = std::string(kModrinthDownload);
       }),
       true},
      {"curseforge link on a modrinth download",
       with(healthy_modrinth("a.jar"), [](ModEntry& r) {
         r.project_url = "https://www.curseforge.com/minecraft/mc-mods/sodium";
         r.download_url = std::string(kModrinthDownload);
       }),
       true},
      {"origins compared exactly", with(entry("a.jar", "CurseForge", "42"), [](ModEntry& r) { r.murmur3 = 7; }),
       false},
      {"direct row", with(entry("a.jar", "direct"), [](ModEntry& r) { r.sha1 = "x"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mod_entry_needs_refresh(c.row), c.refresh);
  }
}

class ModListingTest : public ModsWorldTest {};

TEST_F(ModListingTest, AHealthyManifestIsListedWithoutRequestsOrWrite) {
  auto curseforge_row = entry("cf.jar", "curseforge", "42");
  curseforge_row.icon_url = "https://media.forgecdn.net/icon.png";
  // Icon and a fingerprint other than 0: nothing is missing, so this row gives no cause for a
  // request.
  curseforge_row.murmur3 = 99;
  // Has no icon, but its fingerprint is 0, so there is nothing to search by and it must not
  // trigger a refresh.
  auto unknown_fingerprint = entry("zero.jar", "curseforge", "43");
  seed_mods({healthy_modrinth("sodium.jar"), curseforge_row, unknown_fingerprint, entry("gone.jar", "direct")});
  add_file("sodium.jar", "bytes");
  // Identity and save count are read after seeding, so the seeding's own write is not counted
  // against the listing.
  const auto before_identity = identity();
  const auto before_saves = store()->save_count();

  auto listed = list_instance_mods(context());

  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(filenames(*listed), ElementsAre("sodium.jar", "cf.jar", "zero.jar", "gone.jar"));
  EXPECT_EQ(*listed, rows());  // a row whose file is missing is listed unchanged
  EXPECT_EQ(upstream_.total_requests(), 0);
  EXPECT_EQ(store()->save_count(), before_saves);
  EXPECT_EQ(identity(), before_identity);
}

TEST_F(ModListingTest, JarsNoRowNamesAreListedAsServerOnly) {
  // The row says Named.jar and the disk holds named.JAR. The two are matched without regard to
  // case, so the file is not listed a second time as a server-only jar.
  seed_mods({entry("Named.jar", "direct")});
  add_file("named.JAR", "same file name in another case");
  add_file("Foo.JAR", "not a zip");
  add_file("mod.jar.disabled", "not a zip");
  add_file("upper.jar.DISABLED", "the .disabled test is case-sensitive");
  add_file(".disabled", "no base name");
  add_file("notes.txt", "not a jar");
  add_file("readable.jar", fabric_jar("readable", "Readable Mod"));
  // A directory and a symbolic link, both with a .jar name, are left out. The link points to a
  // readable Fabric jar, so being a link is the only thing that can exclude it.
  fs::create_directories(mods_dir() / "folder.jar");
  temp_.write("outside.jar", fabric_jar("outside", "Outside"));
  fs::create_symlink(temp_ / "outside.jar", mods_dir() / "link.jar");

  auto listed = list_instance_mods(context());

  ASSERT_TRUE(listed.has_value());
  // Looked up by name because the order of the jars found on disk is not relied on; only the
  // manifest row is known to come first.
  std::map<std::string, ModEntry> by_name;
  for (const auto& row : *listed) by_name[row.filename] = row;
  EXPECT_EQ(listed->front().filename, "Named.jar");
  EXPECT_THAT(filenames(*listed), ::testing::UnorderedElementsAre("Named.jar", "Foo.JAR", "mod.jar", "readable.jar"));

  const auto& disabled = by_name["mod.jar"];
  // For mod.jar.disabled the suffix is cut first, giving the file name mod.jar and enabled =
  // false. The id is "server-" before that name, and the title drops ".jar" as well, leaving
  // "mod".
  EXPECT_EQ(disabled.id, "server-mod.jar");
  EXPECT_EQ(disabled.origin, "server_custom");
  EXPECT_EQ(disabled.side, core::export_::ModSide::server);
  EXPECT_FALSE(disabled.enabled);
  EXPECT_TRUE(disabled.compatible);
  EXPECT_EQ(disabled.title, "mod");
  EXPECT_EQ(disabled.file_size, std::string("not a zip").size());
  // 0 means no fingerprint was worked out, just as the SHA-1 below is left unset.
  EXPECT_EQ(disabled.murmur3, 0u);
  EXPECT_FALSE(disabled.sha1 || disabled.version || disabled.author);

  EXPECT_EQ(by_name["Foo.JAR"].title, "Foo.JAR");  // ".jar" is cut case-sensitively
  EXPECT_TRUE(by_name["Foo.JAR"].enabled);
  // When the jar's own metadata can be read, its title and version take the place of the file
  // name.
  EXPECT_EQ(by_name["readable.jar"].title, "Readable Mod");
  EXPECT_EQ(by_name["readable.jar"].version, "1.0.0");
  EXPECT_EQ(upstream_.total_requests(), 0);
}

TEST_F(ModListingTest, AnUnreadableFolderListsTheRowsAlone) {
  // No jar is added on disk in this test. The listing must still succeed, with the manifest rows
  // as its whole answer.
  seed_mods({healthy_modrinth("sodium.jar")});
  auto listed = list_instance_mods(context());
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(filenames(*listed), ElementsAre("sodium.jar"));
}

TEST_F(ModListingTest, ARefreshRepairsTheOriginAndMergesTheRowsBack) {
  upstream_.put(modrinth("/project/AbC123"),
                R"({"id":"AbC123","slug":"sodium","title":"Sodium","description":"Fast","author":"jelly",)"
                R"("downloads":5,"icon_url":"https://cdn.modrinth.com/sodium.png","client_side":"required",)"
                R"("server_side":"optional"})");
  // A CurseForge row on a Modrinth download, once with a numeric id and once with a Modrinth id.
  auto numeric = entry("sodium.jar", "curseforge", "394468");
  // The numeric id is no Modrinth id, so the right project can only be learned from this download
  // address.
  numeric.download_url = std::string(kModrinthDownload);
  numeric.project_url = "https://www.curseforge.com/minecraft/mc-mods/sodium";
  numeric.icon_url = "https://media.forgecdn.net/old.png";
  // Here the row's id and the address disagree: XyZ789 against AbC123. An id that is not numeric
  // is kept, so the project asked for must be XyZ789.
  auto kept_id = entry("lithium.jar", "curseforge", "XyZ789");
  kept_id.download_url = "https://cdn.modrinth.com/data/AbC123/versions/v2/lithium.jar";
  kept_id.icon_url = "https://media.forgecdn.net/old.png";
  // The empty icon_url matters: the old CurseForge icon has to be cleared even though the project
  // offers nothing to put in its place.
  upstream_.put(modrinth("/project/XyZ789"),
                R"({"id":"XyZ789","slug":"lithium","title":"Lithium","description":"","author":"",)"
                R"("downloads":1,"icon_url":"","client_side":"optional","server_side":"required"})");
  // Healthy rows go through the refresh too once any row triggers it.
  auto healthy = healthy_modrinth("other.jar");
  // An id of its own, so that a request for this project could be told from the other two in the
  // counts below.
  healthy.id = "Other1";
  seed_mods({numeric, kept_id, healthy});

  auto listed = list_instance_mods(context());

  ASSERT_TRUE(listed.has_value());
  // Asserted before the rows are reached by index, since reading past the end would be undefined.
  ASSERT_EQ(listed->size(), 3u);
  const auto& repaired = (*listed)[0];
  EXPECT_EQ(repaired.origin, "modrinth");
  EXPECT_EQ(repaired.id, "AbC123");
  EXPECT_EQ(repaired.title, "Sodium");
  EXPECT_EQ(repaired.icon_url, "https://cdn.modrinth.com/sodium.png");
  // The old CurseForge link is replaced by one made from the project's slug, "sodium".
  EXPECT_EQ(repaired.project_url, "https://modrinth.com/mod/sodium");
  EXPECT_EQ((*listed)[1].id, "XyZ789");  // a non-numeric id stays
  EXPECT_EQ((*listed)[1].origin, "modrinth");
  EXPECT_FALSE((*listed)[1].icon_url);  // cleared, and the project has none
  EXPECT_EQ(upstream_.requests(modrinth("/project/AbC123")), 1);
  EXPECT_EQ(upstream_.requests(modrinth("/project/XyZ789")), 1);
  EXPECT_EQ(upstream_.requests(modrinth("/project/Other1")), 0);  // healthy: the sha1 lookup leaves it alone

  // The manifest took the repaired rows, in place, signed.
  EXPECT_EQ(rows(), *listed);
  EXPECT_TRUE(testing::has_valid_signature(file()));
}

}  // namespace
}  // namespace dravik::server::services::listsync_testing
