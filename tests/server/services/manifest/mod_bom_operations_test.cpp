/*
 * Tests the mod operations, which must keep two things in step: the jar files in the mods folder
 * and the rows in the signed manifest. A disabled mod is the same file with ".disabled" appended,
 * while its row keeps the plain name. Deleting saves the manifest first and removes files
 * afterwards; enabling and disabling rename files first and undo that if the save fails. The tests
 * therefore check files, rows on disk and identity() together, and make writes fail to see which
 * side is left untouched.
 */
#include "server/services/manifest/mod_bom_operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/services/mods/mod_enable_operations.hpp"
#include "server/services/mods/mod_file_state.hpp"
#include "tests/fixtures/immutable_file.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaves id and origin absent unless given, because upserting and changing sides both depend on
// whether they are set.
ModEntry row(std::string filename, std::optional<std::string> id = std::nullopt,
             std::optional<std::string> origin = std::nullopt) {
  auto entry = mod(std::move(filename));
  entry.id = std::move(id);
  entry.origin = std::move(origin);
  return entry;
}

class ModOperationsTest : public BomStoreFixture {
 protected:
  // Built anew for each call from the current folder and store, so tests may delete and refill the
  // folder between calls.
  ModsContext context() { return ModsContext{mods_dir(), store()}; }
  fs::path mods_dir() const { return temp_ / "mods"; }
  // The content repeats the file name, which lets a test tell a.jar from a.jar.disabled after a
  // rename or an overwrite.
  void add_file(const std::string& name) const { temp_.write("mods/" + name, "jar:" + name); }
  bool has_file(const std::string& name) const { return fs::exists(mods_dir() / name); }
  void seed_mods(std::vector<ModEntry> mods) {
    auto bom = manifest("1.21.1");
    bom.mods = std::move(mods);
    seed(bom);
  }
};

// The request is first reduced to a plain jar name: "a" and "../../a.jar" both mean a.jar. Both
// forms of that file go, and so do the rows whose name matches exactly.
TEST_F(ModOperationsTest, DeleteRemovesTheFileAndTheRowsOfTheSafeName) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<ModEntry> rows;
    std::string request;
    bool answer;
    bool saves;
    std::vector<std::string> rows_left;
  };
  // The answer and the save are separate. The answer is true when a file or a row went, but the
  // manifest is saved only when a row went: "file only" answers true and saves nothing. Row names
  // are case-sensitive, so A.jar survives a request for a.jar.
  const std::vector<Case> cases = {
      {"file and row", {"a.jar"}, {row("a.jar"), row("b.jar")}, "a.jar", true, true, {"b.jar"}},
      {"file only", {"a.jar"}, {row("b.jar")}, "a.jar", true, false, {"b.jar"}},
      {"row only", {}, {row("a.jar")}, "a.jar", true, true, {}},
      {"neither", {}, {row("b.jar")}, "a.jar", false, false, {"b.jar"}},
      {"name without extension", {"a.jar"}, {row("a.jar")}, "a", true, true, {}},
      {"path in the name", {"a.jar"}, {row("a.jar")}, "../../a.jar", true, true, {}},
      {"rows compare exactly", {}, {row("A.jar")}, "a.jar", false, false, {"A.jar"}},
      {"disabled copy and row", {"a.jar.disabled"}, {row("a.jar")}, "a.jar", true, true, {}},
      {"disabled copy only", {"a.jar.disabled"}, {}, "a", true, false, {}},
      {"both forms", {"a.jar", "a.jar.disabled"}, {row("a.jar")}, "a.jar", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear the folder so that files from the previous case cannot change this one's answer.
    fs::remove_all(mods_dir());
    for (const auto& f : c.files) add_file(f);
    seed_mods(c.rows);
    // Taken after seeding, so that a difference later on comes from the delete alone.
    const auto before = identity();
    auto deleted = delete_mod(context(), c.request);
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(*deleted, c.answer);
    EXPECT_FALSE(has_file("a.jar"));
    EXPECT_FALSE(has_file("a.jar.disabled")) << "a disabled copy would come back on the next enable";
    EXPECT_EQ(filenames(on_disk().mods), c.rows_left);
    EXPECT_EQ(identity() != before, c.saves);
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

// Mixes an enabled jar, a disabled one, a name that exists nowhere and a repeat, and expects one
// save to cover them all.
TEST_F(ModOperationsTest, BulkDeleteSavesTheManifestThenRemovesEveryForm) {
  add_file("a.jar");
  add_file("b.jar.disabled");
  add_file("keep.jar");
  seed_mods({row("a.jar"), row("b.jar"), row("keep.jar")});
  auto deleted = delete_mods(context(), {"a", "b.jar", "ghost.jar", "a.jar"});
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Each request is answered in order under its completed name, repeats included. The ghost.jar
  // that never existed counts as deleted, as it is absent afterwards.
  EXPECT_THAT(deleted->deleted, ElementsAre("a.jar", "b.jar", "ghost.jar", "a.jar"));
  EXPECT_TRUE(deleted->failed.empty());
  EXPECT_FALSE(has_file("a.jar"));
  EXPECT_FALSE(has_file("b.jar.disabled"));
  EXPECT_TRUE(has_file("keep.jar"));
  EXPECT_EQ(filenames(on_disk().mods), std::vector<std::string>{"keep.jar"});
  EXPECT_TRUE(has_valid_signature(file()));
}

// The bad name comes after a good one; a check made name by name during the work would already
// have removed a.jar.
TEST_F(ModOperationsTest, BulkDeleteChecksEveryNameBeforeChangingAnything) {
  add_file("a.jar");
  seed_mods({row("a.jar")});
  const auto before = identity();
  EXPECT_EQ(delete_mods(context(), {"a.jar", ""}).error(), BomOperationError::invalid("filename is required"));
  EXPECT_TRUE(has_file("a.jar"));
  EXPECT_EQ(identity(), before);
}

// Saving comes before removal because a removed jar cannot be brought back, while an unsaved
// manifest still describes the files that are there.
TEST_F(ModOperationsTest, BulkDeleteRemovesNoFileWhenTheManifestCannotBeSaved) {
  add_file("a.jar");
  seed_mods({row("a.jar")});
  *writes_fail_ = true;
  auto deleted = delete_mods(context(), {"a.jar"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, BomOperationError::Kind::io);
  EXPECT_TRUE(has_file("a.jar"));
  EXPECT_EQ(filenames(on_disk().mods), std::vector<std::string>{"a.jar"});
}

// One file that cannot be removed must not fail the whole call: the others still go, and the
// caller learns which name stayed.
TEST_F(ModOperationsTest, BulkDeleteListsANameWhoseFileStaysAsFailed) {
  add_file("a.jar");
  add_file("stuck.jar");
  seed_mods({row("a.jar"), row("stuck.jar")});
  // Makes removal fail for this file alone. Where the flag cannot be set the file would simply be
  // deleted, so the test is skipped.
  tests::ImmutableFile stuck(mods_dir() / "stuck.jar");
  if (!stuck.held()) GTEST_SKIP() << "the immutable flag needs root on a file system that has it";
  auto deleted = delete_mods(context(), {"a.jar", "stuck.jar"});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_THAT(deleted->deleted, ElementsAre("a.jar"));
  EXPECT_THAT(deleted->failed, ElementsAre("stuck.jar"));
  EXPECT_FALSE(has_file("a.jar"));
  EXPECT_TRUE(has_file("stuck.jar"));
  EXPECT_TRUE(filenames(on_disk().mods).empty()) << "the rows go first, so players are never sent a missing file";
}

// Same order as in the bulk form: with the save refused, file and row both stay, so the request
// can be repeated.
TEST_F(ModOperationsTest, DeleteKeepsTheFileWhenTheManifestCannotBeSaved) {
  add_file("a.jar");
  seed_mods({row("a.jar")});
  *writes_fail_ = true;
  auto deleted = delete_mod(context(), "a.jar");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, BomOperationError::Kind::io);
  EXPECT_TRUE(has_file("a.jar"));
  EXPECT_EQ(filenames(on_disk().mods), std::vector<std::string>{"a.jar"});
}

TEST_F(ModOperationsTest, DeleteRefusesAnEmptyName) {
  EXPECT_EQ(delete_mod(context(), "").error(), BomOperationError::invalid("filename is required"));
}

// A mod counts as custom when its row has the origin server_custom or when it has a file but no
// row. Such a mod may only be on the server side.
TEST_F(ModOperationsTest, SetSideChangesTheRowOrAnswersForAFileWithoutOne) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<ModEntry> rows;
    std::string request;
    ModSide side;
    std::optional<BomOperationError> error;
    bool saves;
  };
  // An unchanged side is still saved. For a refused custom mod the file decides the error: with
  // a.jar present it is invalid, without it not found. That message repeats the request as typed,
  // "a", and not the completed a.jar.
  const std::vector<Case> cases = {
      {"row to client", {}, {row("a.jar", "P1", "modrinth")}, "a.jar", ModSide::client, {}, true},
      {"row already on that side", {}, {row("a.jar")}, "a.jar", ModSide::both, {}, true},
      {"custom row to server", {}, {row("a.jar", "x", "server_custom")}, "a.jar", ModSide::server, {}, true},
      {"custom row to clients, file present", {"a.jar"}, {row("a.jar", "x", "server_custom")}, "a.jar",
       ModSide::client, BomOperationError::invalid(std::string(kCustomModsStayOnServer)), false},
      {"custom row to clients, no file", {}, {row("a.jar", "x", "server_custom")}, "a",
       ModSide::both, BomOperationError::not_found("Mod not found: a"), false},
      {"no row, file, to clients", {"a.jar"}, {}, "a.jar", ModSide::client,
       BomOperationError::invalid(std::string(kCustomModsStayOnServer)), false},
      {"no row, no file", {}, {}, "a.jar", ModSide::server, BomOperationError::not_found("Mod not found: a.jar"), false},
      {"empty name", {}, {}, "", ModSide::server, BomOperationError::invalid("filename is required"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mods_dir());
    for (const auto& f : c.files) add_file(f);
    seed_mods(c.rows);
    const auto before = identity();
    // A capture per case, so the message looked for below belongs to this case.
    tests::LogCapture log;
    auto changed = set_mod_side(context(), c.request, c.side);
    // Checked ahead of the error branch, so refused requests are also shown to have written
    // nothing.
    EXPECT_EQ(identity() != before, c.saves);
    if (c.error) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->side, c.side);
    // Index 0 is enough, as each case that succeeds seeds a single row. The returned row must
    // equal the stored one in full, not just in its side.
    EXPECT_EQ(on_disk().mods[0], *changed);
    EXPECT_THAT(log.lines(), HasSubstr(fmt::format("Updated mod a.jar side to {}", mod_side_label(c.side))));
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

// A file without a row is already on the server only, so the wish is met without a save and the
// caller gets a row made from the file.
TEST_F(ModOperationsTest, MakingAFileWithoutRowServerOnlyAnswersAMadeUpRowAndWritesNothing) {
  add_file("plain.jar");
  add_file("off.jar.disabled");
  seed_mods({});
  const auto before = identity();
  for (const auto& [name, enabled] : std::vector<std::pair<std::string, bool>>{{"plain.jar", true}, {"off.jar", false}}) {
    SCOPED_TRACE(name);
    auto made = set_mod_side(context(), name, ModSide::server);
    ASSERT_TRUE(made) << made.error().message;
    // The id is "server-" plus the plain name: off.jar.disabled is answered as off.jar with id
    // server-off.jar, and only enabled tells that it is switched off.
    auto expected = row(name, "server-" + name, "server_custom");
    expected.side = ModSide::server;
    expected.enabled = enabled;
    EXPECT_EQ(*made, expected);
  }
  EXPECT_EQ(identity(), before);
}

// The new row always goes to the end, and rows it replaces are dropped wherever they stood. It
// replaces a row with the same file name, or one where id and origin both agree.
TEST_F(ModOperationsTest, UpsertReplacesRowsOfTheSameFileOrProject) {
  struct Case {
    const char* name;
    std::vector<ModEntry> rows;
    ModEntry entry;
    std::vector<std::string> after;
  };
  // Two absent origins count as equal, but an absent one does not match modrinth, so old.jar stays
  // there. File names match here regardless of case: A.jar gives way to a.jar, unlike in
  // remove_mod_entry.
  const std::vector<Case> cases = {
      {"same file", {row("a.jar", "1", "modrinth"), row("b.jar")}, row("a.jar", "9", "curseforge"), {"b.jar", "a.jar"}},
      {"same id and origin", {row("old.jar", "P", "modrinth"), row("b.jar")}, row("new.jar", "P", "modrinth"),
       {"b.jar", "new.jar"}},
      {"same id, both without origin", {row("old.jar", "P")}, row("new.jar", "P"), {"new.jar"}},
      {"same id, other origin", {row("old.jar", "P", "modrinth")}, row("new.jar", "P", "curseforge"),
       {"old.jar", "new.jar"}},
      {"same id, one without origin", {row("old.jar", "P")}, row("new.jar", "P", "modrinth"), {"old.jar", "new.jar"}},
      {"file name in other case (de-duplicated)", {row("A.jar"), row("b.jar")}, row("a.jar"), {"b.jar", "a.jar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_mods(c.rows);
    ASSERT_TRUE(upsert_mod_entries(*store(), c.entry));
    const auto saved = on_disk();
    EXPECT_EQ(filenames(saved.mods), c.after);
    // The given entry must be stored unchanged; nothing is carried over from the rows it replaced.
    EXPECT_EQ(saved.mods.back(), c.entry);
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

TEST_F(ModOperationsTest, RemoveEntryTakesExactMatchesAndSavesOnlyWhenOneWent) {
  seed_mods({row("a.jar"), row("b.jar")});
  const auto before = identity();
  // Comparing with false also rules out an error: finding no row is a successful answer.
  EXPECT_EQ(remove_mod_entry(*store(), "c.jar"), false);
  EXPECT_EQ(remove_mod_entry(*store(), "A.jar"), false);
  EXPECT_EQ(identity(), before);
  EXPECT_EQ(remove_mod_entry(*store(), "a.jar"), true);
  EXPECT_EQ(filenames(on_disk().mods), std::vector<std::string>{"b.jar"});
  EXPECT_TRUE(has_valid_signature(file()));
}

// Case is ignored but spaces are not trimmed, so "modrinth " falls to direct just as an unknown,
// empty or absent origin does.
TEST(NormalizeModOrigin, KnownPlatformsInAnyCaseElseDirect) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {"CurseForge", "curseforge"}, {"MODRINTH", "modrinth"}, {"modrinth", "modrinth"}, {"github", "direct"},
      {"modrinth ", "direct"},      {"", "direct"},           {std::nullopt, "direct"},
  };
  for (const auto& [origin, expected] : cases) EXPECT_EQ(normalize_mod_origin(origin), expected) << origin.value_or("<none>");
}

TEST_F(ModOperationsTest, ResolveFindsThePlainJarThenTheDisabledOne) {
  add_file("on.jar");
  add_file("off.jar.disabled");
  // A directory with a jar's name must not pass for a mod file.
  fs::create_directories(mods_dir() / "folder.jar");
  // Lies next to the mods folder, so "../outside.jar" does lead to an existing file; not_found
  // below shows that the lookup stays inside the folder.
  temp_.write("outside.jar", "x");
  EXPECT_EQ(resolve_mod_file(mods_dir(), "on.jar").kind, ModFileState::Kind::enabled);
  const auto off = resolve_mod_file(mods_dir(), "off.jar");
  EXPECT_EQ(off.kind, ModFileState::Kind::disabled);
  // The path is that of the real file, suffix included, although the lookup used the plain name.
  EXPECT_EQ(off.path, mods_dir() / "off.jar.disabled");
  EXPECT_EQ(resolve_mod_file(mods_dir(), "folder.jar").kind, ModFileState::Kind::not_found);
  EXPECT_EQ(resolve_mod_file(mods_dir(), "../outside.jar").kind, ModFileState::Kind::not_found);
  EXPECT_EQ(resolve_mod_file(mods_dir(), "none.jar").kind, ModFileState::Kind::not_found);
}

TEST_F(ModOperationsTest, DisablingRenamesTheFilesThenUpdatesTheRows) {
  add_file("a.jar");
  add_file("b.jar.disabled");
  seed_mods({row("a.jar"), row("b.jar"), row("c.jar")});
  // Covers in one call an enabled file, one that is disabled already, one that does not exist and
  // a repeat.
  auto names = set_mods_enabled(context(), {"a.jar", "b", "missing.jar", "a.jar"}, false);
  ASSERT_TRUE(names) << names.error().message;
  // The missing jar is left out without an error, "b" comes back completed to b.jar, and the
  // repeat of a.jar is answered twice.
  EXPECT_THAT(*names, ElementsAre("a.jar", "b.jar", "a.jar"));
  EXPECT_TRUE(has_file("a.jar.disabled"));
  EXPECT_FALSE(has_file("a.jar"));
  const auto saved = on_disk();
  EXPECT_FALSE(saved.mods[0].enabled);
  EXPECT_FALSE(saved.mods[1].enabled);  // its file was disabled already; the row follows it
  EXPECT_TRUE(saved.mods[2].enabled);
  EXPECT_TRUE(has_valid_signature(file()));

  // The way back: both files lose the suffix again and their rows follow.
  ASSERT_TRUE(set_mods_enabled(context(), {"a.jar", "b.jar"}, true));
  EXPECT_TRUE(has_file("a.jar"));
  EXPECT_TRUE(has_file("b.jar"));
  EXPECT_TRUE(on_disk().mods[0].enabled);
  EXPECT_TRUE(on_disk().mods[1].enabled);
}

// Every name is checked before the first rename, so the good a.jar at the front of each request
// must keep its name.
TEST_F(ModOperationsTest, EnablingChecksEveryNameBeforeChangingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> request;
    BomOperationError error;
  };
  const std::vector<Case> cases = {
      {"an empty name after a good one", {"a.jar", "", "c.jar"}, BomOperationError::invalid("filename is required")},
      {"a disabled copy exists", {"a.jar", "b.jar"}, BomOperationError::invalid("A disabled copy of b.jar already exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mods_dir());
    add_file("a.jar");
    add_file("b.jar");
    // With both forms present, disabling b.jar would have to replace this copy, which is why the
    // second case is refused.
    add_file("b.jar.disabled");
    add_file("c.jar");
    seed_mods({row("a.jar"), row("b.jar")});
    const auto before = identity();
    auto names = set_mods_enabled(context(), c.request, false);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), c.error);
    EXPECT_TRUE(has_file("a.jar"));
    EXPECT_TRUE(has_file("c.jar"));
    // The content tells the two apart: had b.jar been renamed over it, the file would read
    // "jar:b.jar".
    EXPECT_EQ(tests::read_file(mods_dir() / "b.jar.disabled"), "jar:b.jar.disabled");
    EXPECT_EQ(identity(), before);
  }
}

// Here the files change before the manifest, the reverse of deleting, which is workable because a
// rename can be undone. After the failed save both jars must have their old names, matching the
// rows still on disk.
TEST_F(ModOperationsTest, AFailedSaveAfterRenamingPutsTheFilesBack) {
  add_file("a.jar");
  add_file("b.jar");
  seed_mods({row("a.jar"), row("b.jar")});
  *writes_fail_ = true;
  auto names = set_mods_enabled(context(), {"a.jar", "b.jar"}, false);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().kind, BomOperationError::Kind::io);
  EXPECT_TRUE(has_file("a.jar"));
  EXPECT_TRUE(has_file("b.jar"));
  EXPECT_FALSE(has_file("a.jar.disabled"));
  EXPECT_TRUE(on_disk().mods[0].enabled);
}

}  // namespace
}  // namespace dravik::server::services::testing
