// Following a game version or loader change: which rows are looked up again
// and how, the swap of an old jar for the new one (a failed download keeps
// both jar and row, a disabled mod stays disabled), rows whose file name is
// not a plain jar name, and unreadable jars moved aside.

#include "server/services/mods/version_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/services/mods/listsync_support.hpp"

namespace dravik::server::services::listsync_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both sides of the tests share this value: the sync is asked to move to it, and the CurseForge
// answers list it under gameVersions. A literal changed on one side alone would make files stop
// matching.
constexpr std::string_view kGame = "1.21.4";

// The "Old" title and author are markers. After a sync they show whether a row's texts were
// carried over (the CurseForge test expects "Old title") or replaced by fetched ones (the Modrinth
// test expects "Triple A").
ModEntry platform_row(std::string filename, std::string origin, std::optional<std::string> id) {
  auto row = testing::mod(std::move(filename));
  row.origin = std::move(origin);
  row.id = std::move(id);
  row.title = "Old title";
  row.author = "Old author";
  return row;
}

// One Modrinth version whose first file is `filename` at `path` on the Modrinth download host.
std::string modrinth_versions(const std::string& filename, const std::string& path, const std::string& bytes,
                              bool primary = true) {
  // The hash and size are taken from `bytes`, so a download is accepted only when the fake host
  // serves exactly those bytes. A test that wants a refusal serves something else at `path` and
  // leaves this description alone.
  nlohmann::json file{{"hashes", {{"sha1", core::crypto::sha1_hex(bytes)}}},
                      {"url", "https://cdn.modrinth.com" + path},
                      {"filename", filename},
                      {"primary", primary},
                      {"size", bytes.size()}};
  nlohmann::json version{{"id", "v2"}, {"project_id", "AAA"}, {"files", {file}}};
  return nlohmann::json::array({version}).dump();
}

// The tests share one rhythm: put the upstream answers, seed the manifest rows, add the jars, call
// sync(), then read the report, the rows and the folder back. Answers stay in place between the
// cases of a loop, so a case that needs a different answer must put it before its own sync.
class VersionSyncTest : public ModsWorldTest {
 protected:
  // A context without a store means "use the fixture's own". Only the test that varies the
  // CurseForge key passes one in. The loader version is fixed at 0.16.9, which the manifest test
  // expects back for quilt.
  std::expected<VersionSyncReport, ModServiceError> sync(std::string_view loader = "fabric",
                                                          ModsContext mods = {}) {
    if (!mods.store) mods = context();
    return sync_mods_to_version(mods, kGame, loader, "0.16.9");
  }

  // A Modrinth project "AAA" whose version for the new game is `new_name`.
  std::string offer_modrinth_update(const std::string& new_name) {
    // The new name goes into the jar's metadata, so jars offered under different names differ in
    // content and a test can tell by the bytes which one reached the disk.
    const std::string bytes = fabric_jar("aaa", "Triple A " + new_name);
    const std::string path = "/data/AAA/versions/v2/" + new_name;
    // An update takes three answers: the version list that names the file, the file itself, and
    // the project whose title ends up in the row. Addresses are registered by path, without the
    // download host.
    upstream_.put(modrinth("/project/AAA/version"), modrinth_versions(new_name, path, bytes));
    upstream_.put(path, bytes);
    upstream_.put(modrinth("/project/AAA"),
                  R"({"id":"AAA","slug":"aaa","title":"Triple A","description":"Fresh","author":"someone",)"
                  R"("icon_url":"https://cdn.modrinth.com/aaa.png","client_side":"required","server_side":"required"})");
    return bytes;
  }
};

// A loader is stored only when there is one: "quilt" is recorded with the version 0.16.9, while
// "Vanilla", in whatever capitals, and an empty name both leave the manifest without a loader.
TEST_F(VersionSyncTest, TheManifestTakesTheNewGameVersionAndLoader) {
  struct Case {
    std::string loader;
    std::optional<core::export_::ModLoaderInfo> expected;
  };
  const std::vector<Case> cases = {
      {"quilt", core::export_::ModLoaderInfo{"quilt", "0.16.9", std::nullopt}},
      {"Vanilla", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader);
    seed_mods({});
    auto report = sync(c.loader);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    const auto bom = on_disk();
    EXPECT_EQ(bom.minecraft_version, kGame);
    EXPECT_EQ(bom.mod_loader, c.expected);
    // The sync rewrites the manifest, so its signature has to be made anew over the changed
    // content; a stale one would fail here.
    EXPECT_TRUE(testing::has_valid_signature(file()));
  }
}

// Each row lacks something needed to ask a platform about it: an id, a platform origin, a numeric
// id or a key. Such a row is marked and reported, and its jar stays where it is.
TEST_F(VersionSyncTest, RowsNoPlatformCanVouchForAreMarkedWithoutARequest) {
  struct Case {
    const char* name;
    ModEntry row;
    // Only the last case overrides the key. It uses a single space, which shows that a blank key
    // counts as no key at all.
    std::string key = std::string(kCurseforgeKey);
  };
  const std::vector<Case> cases = {
      {"modrinth without id", platform_row("a.jar", "modrinth", std::nullopt)},
      {"direct", platform_row("a.jar", "direct", "x")},
      {"server_custom", platform_row("a.jar", "server_custom", "server-a.jar")},
      {"no origin", platform_row("a.jar", "", std::nullopt)},
      {"curseforge id not a number", platform_row("a.jar", "curseforge", "12a")},
      {"curseforge without key", platform_row("a.jar", "curseforge", "12"), " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = c.row;
    // platform_row always sets an origin, so the table writes "" for "none" and the value is
    // removed here before seeding.
    if (row.origin == "") row.origin.reset();
    seed_mods({row});
    add_file("a.jar", "jar bytes");

    auto report = sync("fabric", context(c.key));

    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->updated_count, 0);
    EXPECT_EQ(report->incompatible_count, 1);
    EXPECT_THAT(report->incompatible_mods, ElementsAre("a.jar"));
    // The counter runs over the whole loop, so a request made by an earlier case would fail here
    // as well.
    EXPECT_EQ(upstream_.total_requests(), 0);
    // The `this->` is needed because the local variable `row` hides the fixture's lookup method of
    // the same name.
    const auto marked = this->row("a.jar");
    ASSERT_TRUE(marked);
    EXPECT_FALSE(marked->compatible);
    EXPECT_EQ(marked->warning_message, fmt::format("Unverified for MC {} (fabric)", kGame));
    EXPECT_TRUE(has_file("a.jar"));
  }
}

TEST_F(VersionSyncTest, AModrinthUpdateSwapsTheJarAndKeepsWhatTheAdministratorSaw) {
  offer_modrinth_update("aaa-2.0.jar");
  auto old_row = platform_row("aaa-1.0.jar", "modrinth", "AAA");
  // The row starts out incompatible with a warning, so the checks below prove that a successful
  // update clears both; a row seeded as compatible would pass them without any clearing.
  old_row.compatible = false;
  old_row.warning_message = "stale";
  seed_mods({old_row});
  add_file("aaa-1.0.jar", fabric_jar("aaa", "Triple A"));

  auto report = sync();

  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->updated_count, 1);
  EXPECT_THAT(report->updated_mods, ElementsAre("aaa-2.0.jar"));
  EXPECT_THAT(report->incompatible_mods, IsEmpty());
  EXPECT_FALSE(has_file("aaa-1.0.jar"));
  EXPECT_TRUE(has_file("aaa-2.0.jar"));
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const auto& updated = all.front();
  EXPECT_EQ(updated.filename, "aaa-2.0.jar");
  EXPECT_EQ(updated.id, "AAA");
  EXPECT_EQ(updated.origin, "modrinth");
  EXPECT_TRUE(updated.compatible);
  EXPECT_FALSE(updated.warning_message);
  EXPECT_TRUE(updated.enabled);
  EXPECT_EQ(updated.title, "Triple A");  // the Modrinth enrichment runs after the old row's values
  EXPECT_TRUE(testing::has_valid_signature(file()));
}

// Whether the new jar is disabled follows the old jar's form where it is on
// disk, else the old row; the old jar goes in either form, and a link in its
// place goes without its target being touched.
TEST_F(VersionSyncTest, ADisabledModStaysDisabledAndTheNewFileIsNeverRemovedAsTheOldOne) {
  struct Case {
    const char* name;
    std::string old_name;
    std::string new_name;
    // The row's flag and the files on disk are set separately because they may disagree. With the
    // flag false but a plain aaa-1.0.jar on disk, the new jar is expected as aaa-2.0.jar, enabled,
    // and the row is corrected to match.
    bool row_enabled;
    std::vector<std::string> old_on_disk;
    bool stays_disabled;
    bool old_is_link = false;  // the first old file is a link to a jar outside mods/
  };
  // The same-name cases guard the order of the swap. When aaa.jar replaces aaa.jar, removing "the
  // old file" after the new one is in place would delete the download; the disabled variant must
  // likewise end with one aaa.jar.disabled holding the new bytes.
  const std::vector<Case> cases = {
      {"row disabled, other name", "aaa-1.0.jar", "aaa-2.0.jar", false, {"aaa-1.0.jar.disabled"}, true},
      {"row disabled, same name", "aaa.jar", "aaa.jar", false, {"aaa.jar.disabled"}, true},
      {"only the disabled file on disk", "aaa.jar", "aaa.jar", true, {"aaa.jar.disabled"}, true},
      {"enabled, same name", "aaa.jar", "aaa.jar", true, {"aaa.jar"}, false},
      {"only the disabled file on disk, other name", "aaa-1.0.jar", "aaa-2.0.jar", true, {"aaa-1.0.jar.disabled"}, true},
      {"row disabled, old jar in both forms (the plain one loads)", "aaa-1.0.jar", "aaa-2.0.jar", false,
       {"aaa-1.0.jar.disabled", "aaa-1.0.jar"}, false},
      {"row disabled but its jar enabled on disk", "aaa-1.0.jar", "aaa-2.0.jar", false, {"aaa-1.0.jar"}, false},
      {"old jar a link", "aaa-1.0.jar", "aaa-2.0.jar", true, {"aaa-1.0.jar"}, false, true},
      {"old jar a link, disabled", "aaa-1.0.jar", "aaa-2.0.jar", false, {"aaa-1.0.jar.disabled"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case because the listing below must hold exactly one file,
    // and a jar left by the case before would break that.
    fs::remove_all(mods_dir());
    const std::string bytes = offer_modrinth_update(c.new_name);
    auto old_row = platform_row(c.old_name, "modrinth", "AAA");
    old_row.enabled = c.row_enabled;
    seed_mods({old_row});
    for (const auto& name : c.old_on_disk) add_file(name, "old bytes");
    if (c.old_is_link) {
      temp_.write("linked.jar", "a jar outside the mods folder");
      // add_file has just made a regular file at this path, and creating a link fails where
      // something already exists, so the file goes first. The link's target is relative to the
      // mods folder, hence the "../".
      fs::remove(mods_dir() / c.old_on_disk.front());
      fs::create_symlink("../linked.jar", mods_dir() / c.old_on_disk.front());
    }
    // The snapshot is taken after linked.jar is written, so that the comparison after the sync
    // notices if the link's target was deleted or overwritten.
    const auto outside = outside_mods();

    auto report = sync();

    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->updated_count, 1);
    const std::string expected_file = c.new_name + (c.stays_disabled ? ".disabled" : "");
    std::vector<std::string> on_disk;
    // Listing the folder, instead of asking for known names, also catches an old jar left in its
    // other form or a partial download left behind.
    for (const auto& entry : fs::directory_iterator(mods_dir())) on_disk.push_back(entry.path().filename().string());
    EXPECT_THAT(on_disk, ElementsAre(expected_file));
    // In the same-name cases the name alone proves nothing, since the old file had it too. The
    // content tells the download from the "old bytes".
    EXPECT_EQ(tests::read_file(mods_dir() / expected_file), bytes);
    EXPECT_EQ(outside_mods(), outside);
    const auto updated = row(c.new_name);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->enabled, !c.stays_disabled);
    EXPECT_EQ(rows().size(), 1u);
  }
}

// A failed download is not an error of the sync as a whole: the call succeeds, and the mod is
// listed as incompatible under its old file name, with the reason in the log.
TEST_F(VersionSyncTest, AFailedDownloadKeepsJarAndRow) {
  const std::string bytes = fabric_jar("aaa", "Triple A");
  upstream_.put(modrinth("/project/AAA/version"),
                modrinth_versions("aaa-2.0.jar", "/data/AAA/versions/v2/aaa-2.0.jar", bytes));
  // The download is missing (404), or serves other bytes than the version's hash.
  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "missing");
    // The order of the loop matters: once this answer is put, the path no longer gives a 404, so
    // the missing download has to be tried first.
    if (tampered) upstream_.put("/data/AAA/versions/v2/aaa-2.0.jar", bytes + "tampered");
    // A fresh capture for each pass makes each kind of failure write its own log line; a shared
    // one would let the first pass satisfy the second.
    tests::LogCapture log;
    seed_mods({platform_row("aaa-1.0.jar", "modrinth", "AAA")});
    add_file("aaa-1.0.jar", "old jar");

    auto report = sync();

    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->updated_count, 0);
    EXPECT_THAT(report->incompatible_mods, ElementsAre("aaa-1.0.jar"));
    EXPECT_EQ(tests::read_file(mods_dir() / "aaa-1.0.jar"), "old jar");
    EXPECT_FALSE(has_file("aaa-2.0.jar"));
    const auto kept = row("aaa-1.0.jar");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->compatible);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_THAT(log.lines(), HasSubstr("Auto-update failed for Modrinth mod aaa-1.0.jar: "));
  }
}

TEST_F(VersionSyncTest, ARowNamedOutsideTheModsFolderTouchesNothingThere) {
  // The offered name equals that of a file directly above the mods folder. Removing the old jar by
  // joining the row's "../x.jar" to the folder would hit that file, and its .disabled form too.
  offer_modrinth_update("x.jar");
  temp_.write("x.jar", "outside, not ours");
  temp_.write("x.jar.disabled", "outside too");
  temp_.write("x.jar.txt", "outside");
  auto escaping = platform_row("../x.jar", "modrinth", "AAA");
  // The backslash spelling has the origin "direct", so it takes the other path: it is only marked
  // as incompatible, and nothing is downloaded for it.
  auto unrelated = platform_row("..\\x.jar", "direct", std::nullopt);
  seed_mods({escaping, unrelated});
  const auto before = outside_mods();

  auto report = sync();

  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(outside_mods(), before);
  // The row with the odd name is still updated. Its replacement lands inside the mods folder as
  // x.jar, while the old name is not followed to disk.
  EXPECT_THAT(report->updated_mods, ElementsAre("x.jar"));
  EXPECT_THAT(report->incompatible_mods, ElementsAre("..\\x.jar"));
  EXPECT_TRUE(has_file("x.jar"));
}

TEST_F(VersionSyncTest, CurseforgeTakesTheFirstFileForTheGameAndLoader) {
  // Downloads answer 404, so what was asked for shows which file was chosen.
  const std::string files = nlohmann::json{
      {"data",
       {
           {{"id", 1}, {"modId", 12}, {"fileName", "none.jar"}, {"downloadUrl", "https://edge.forgecdn.net/1/none.jar"},
            {"gameVersions", nlohmann::json::array()}},
           {{"id", 2}, {"modId", 12}, {"fileName", "noloader.jar"},
            {"downloadUrl", "https://edge.forgecdn.net/2/noloader.jar"}, {"gameVersions", {std::string(kGame)}}},
           {{"id", 3}, {"modId", 12}, {"fileName", "nourl.jar"}, {"downloadUrl", ""},
            {"gameVersions", {std::string(kGame), "Forge"}}},
           {{"id", 4}, {"modId", 12}, {"fileName", "right.jar"}, {"downloadUrl", "https://edge.forgecdn.net/4/right.jar"},
            {"gameVersions", {std::string(kGame), "Fabric"}}},
       }}}.dump();
  // For fabric the choice passes over file 1 (no game version), file 2 (names no loader) and file
  // 3 (names Forge) and reaches file 4. Vanilla needs no loader, so file 2 is already the first
  // match.
  upstream_.put(curseforge("/mods/12/files"), files);
  struct Case {
    std::string loader;
    std::string asked;  // the one download requested; none when the choice has no address
  };
  const std::vector<Case> cases = {
      {"fabric", "/4/right.jar"},
      {"vanilla", "/2/noloader.jar"},
      {"forge", ""},  // the only forge file has no download address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader);
    const int before = upstream_.total_requests();
    // The id "+12" must be read as the number 12, since the file list is served for /mods/12 only.
    seed_mods({platform_row("cf.jar", "curseforge", "+12")});
    add_file("cf.jar", "old");
    auto report = sync(c.loader);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->incompatible_mods, ElementsAre("cf.jar"));
    EXPECT_TRUE(has_file("cf.jar"));
    // The one subtracted is the request for the file list. For fabric two requests are made,
    // leaving one download; for forge only the list is asked for, leaving 0, which also shows that
    // no other file is tried in its place.
    const int downloads = upstream_.total_requests() - before - 1;
    EXPECT_EQ(downloads, c.asked.empty() ? 0 : 1);
    if (!c.asked.empty()) {
      EXPECT_EQ(upstream_.requests(c.asked), 1);
    }
  }
}

TEST_F(VersionSyncTest, ACurseforgeUpdateKeepsTheOldRowsTextsAndChecksTheDownload) {
  const std::string bytes = fabric_jar("cfmod", "CF Mod 2");
  // The fingerprint function reads a file, so the bytes are first written to a scratch file
  // outside the mods folder.
  temp_.write("fingerprint-source", bytes);
  const auto fingerprint = core::crypto::file_fingerprint_murmur3(temp_ / "fingerprint-source").value();
  const nlohmann::json file{{"id", 4},
                            {"modId", 12},
                            {"fileName", "cf-2.0.jar"},
                            {"downloadUrl", "https://edge.forgecdn.net/files/4/cf-2.0.jar"},
                            {"fileFingerprint", fingerprint},
                            {"fileLength", bytes.size()},
                            {"hashes", {{{"value", core::crypto::sha1_hex(bytes)}, {"algo", 1}}}},
                            {"gameVersions", {std::string(kGame), "Fabric"}}};
  upstream_.put(curseforge("/mods/12/files"), nlohmann::json{{"data", {file}}}.dump());
  // The fingerprint lookup answers with the same file entry as the list, so both sources agree on
  // which mod and file the jar is.
  upstream_.post(curseforge("/fingerprints"),
                 nlohmann::json{{"data", {{"exactMatches", {{{"id", 4}, {"file", file}}}}}}}.dump());
  // Each text here differs from the old row's. If fetched texts won over the old ones, "New name"
  // or "New author" would show up in the checks at the end.
  upstream_.put(curseforge("/mods/12"),
                R"({"data":{"id":12,"name":"New name","summary":"New summary","authors":[{"name":"New author"}]}})");
  // The right file, then the same address serving other bytes; an old row
  // spelling the id otherwise is replaced all the same.
  struct Case {
    const char* name;
    std::string old_id;
    std::string old_origin;
    bool tampered;
  };
  const std::vector<Case> cases = {
      {"as published", "12", "curseforge", false},
      {"tampered", "12", "curseforge", true},
      {"id with a sign, origin in capitals", "+12", "CurseForge", false},
  };
  for (const auto& [name, old_id, old_origin, tampered] : cases) {
    SCOPED_TRACE(name);
    auto old_row = platform_row("cf-1.0.jar", old_origin, old_id);
    old_row.description = "Old description";
    old_row.icon_url = "https://media.forgecdn.net/old.png";
    // The first case leaves cf-2.0.jar behind, and the tampered case then expects it to be absent,
    // so the folder has to start empty each time.
    fs::remove_all(mods_dir());
    // The extra byte changes the length and the hashes while the published description stays the
    // same, so the download has to be refused.
    upstream_.put("/files/4/cf-2.0.jar", tampered ? bytes + "x" : bytes);
    seed_mods({old_row});
    add_file("cf-1.0.jar", "old jar");

    auto report = sync();

    ASSERT_TRUE(report.has_value()) << report.error().message;
    if (tampered) {
      EXPECT_THAT(report->incompatible_mods, ElementsAre("cf-1.0.jar"));
      EXPECT_EQ(tests::read_file(mods_dir() / "cf-1.0.jar"), "old jar");
      EXPECT_FALSE(has_file("cf-2.0.jar"));
      ASSERT_TRUE(row("cf-1.0.jar"));
      continue;
    }
    EXPECT_THAT(report->updated_mods, ElementsAre("cf-2.0.jar"));
    EXPECT_FALSE(has_file("cf-1.0.jar"));
    EXPECT_EQ(tests::read_file(mods_dir() / "cf-2.0.jar"), bytes);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].filename, "cf-2.0.jar");
    // The new row takes the plain forms "12" and "curseforge", also when the old one said "+12"
    // and "CurseForge". The single row checked above shows that the old spelling was still
    // recognised as the same mod.
    EXPECT_EQ(all[0].id, "12");
    EXPECT_EQ(all[0].origin, "curseforge");
    EXPECT_EQ(all[0].title, "Old title");
    EXPECT_EQ(all[0].description, "Old description");
    EXPECT_EQ(all[0].icon_url, "https://media.forgecdn.net/old.png");
    EXPECT_EQ(all[0].author, "Old author");
    EXPECT_TRUE(all[0].compatible);
  }
}

TEST_F(VersionSyncTest, UnreadableUnnamedJarsAreMovedToTheQuarantine) {
  tests::LogCapture log;
  // The row's spelling differs from the file's only in case. Its jar bytes are no zip, yet the
  // file is expected to stay.
  seed_mods({platform_row("Named.jar", "direct", std::nullopt)});
  add_file("named.JAR", "a row names it in another case");
  add_file("readable.jar", fabric_jar("readable", "Readable"));
  add_file("junk.jar", "not a zip");
  add_file("junk.jar.disabled", "not a zip either");
  add_file("UPPER.JAR", "the purge's .jar test is case-sensitive");
  add_file("notes.txt", "not a jar");
  // The quarantine already holds a junk.jar. The newcomer must not overwrite it and becomes
  // junk.jar.1, while junk.jar.disabled finds its name free and keeps it.
  temp_.write("mods-quarantine/junk.jar", "an earlier one");

  auto report = sync();

  ASSERT_TRUE(report.has_value());
  for (const char* kept : {"named.JAR", "readable.jar", "UPPER.JAR", "notes.txt"}) {
    EXPECT_TRUE(has_file(kept)) << kept;
  }
  EXPECT_FALSE(has_file("junk.jar"));
  EXPECT_FALSE(has_file("junk.jar.disabled"));
  const fs::path quarantine = temp_ / "mods-quarantine";
  EXPECT_EQ(tests::read_file(quarantine / "junk.jar"), "an earlier one");
  EXPECT_EQ(tests::read_file(quarantine / "junk.jar.1"), "not a zip");
  EXPECT_EQ(tests::read_file(quarantine / "junk.jar.disabled"), "not a zip either");
  EXPECT_THAT(log.lines(), HasSubstr("Moved unreadable jar junk.jar to mods-quarantine"));
  // The one incompatible mod is the "direct" row. Jars moved to the quarantine have no row and do
  // not enter either count.
  EXPECT_THAT(log.lines(), HasSubstr(fmt::format("Version sync for MC {} / fabric: 0 updated, 1 incompatible", kGame)));
}

// The manifest is saved before unreadable jars are moved. If the save fails, the sync returns an
// Io error and junk.jar, which would otherwise go to the quarantine, is still in place.
TEST_F(VersionSyncTest, AManifestThatCannotBeSavedFailsAndMovesNothing) {
  seed_mods({platform_row("a.jar", "direct", std::nullopt)});
  add_file("junk.jar", "not a zip");
  *writes_fail_ = true;
  auto report = sync();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, ModServiceError::Kind::Io);
  EXPECT_TRUE(has_file("junk.jar"));
}

}  // namespace
}  // namespace dravik::server::services::listsync_testing
