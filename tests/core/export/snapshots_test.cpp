/*
 * Checks the snapshots of a manifest kept as JSON files in an instance's "snapshots" folder.
 * Saving names the file after the time and a sanitised label, listing works the time and label
 * back out of that name and takes the rest from the content, and loading and deleting accept a
 * bare file name. Each fixture test gets its own temporary instance and a fixed clock, so names
 * and order are predictable. Other cases plant links, foreign files and odd names to show what is
 * skipped or refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/export/bom_writer.hpp"
#include "core/export/snapshot_names.hpp"
#include "core/export/snapshots.hpp"
#include "core/json/writer.hpp"
#include "tests/core/export/sample_bom.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::export_ {
namespace {

namespace stdfs = std::filesystem;

// The time is captured by value, so the returned clock stays valid after this call. It never
// advances, which lets a test save twice in one millisecond.
MillisClock fixed_clock(std::int64_t millis) {
  return [millis] { return millis; };
}

// The number of rows works as a mark: a test can tell from it which manifest was listed or loaded.
BillOfMaterials bom_with_mods(std::size_t count) {
  BillOfMaterials bom;
  bom.minecraft_version = "1.21";
  for (std::size_t i = 0; i < count; ++i) bom.mods.push_back(tests::mod_named(std::to_string(i) + ".jar"));
  return bom;
}

// Order is kept as listed. A listing error makes value() throw, which fails the test.
std::vector<std::string> listed_names(const stdfs::path& instance) {
  const auto listed = list_snapshots(instance);
  std::vector<std::string> names;
  for (const SnapshotInfo& info : listed.value()) names.push_back(info.filename);
  return names;
}

class Snapshots : public ::testing::Test {
 protected:
  // The fixture does not create the snapshots folder. The first save has to do so, and some tests
  // need the path free for a link or need it missing.
  tests::TempDir instance;
  stdfs::path folder() const { return instance / "snapshots"; }
};

TEST_F(Snapshots, SaveWritesPrettyFileAndDescribesIt) {
  const BillOfMaterials bom = tests::full_bom();
  const auto info = save_snapshot(instance.path(), "Before update: 1.21/test", bom, fixed_clock(1718000000000));
  ASSERT_TRUE(info) << info.error().display();
  // The space, colon, dot and slash each became an underscore in the file name, so ": " gives two.
  // The returned label is still the text as given.
  EXPECT_EQ(*info, (SnapshotInfo{"1718000000000_Before_update__1_21_test.json", "Before update: 1.21/test",
                                 1718000000000, 2, "1.21.1", "fabric 0.16.9"}));
  EXPECT_EQ(tests::read_file(folder() / info->filename), write_bom_pretty(bom));
  EXPECT_EQ(load_snapshot(instance.path(), info->filename).value(), bom);

  const auto listed = list_snapshots(instance.path()).value();
  ASSERT_EQ(listed.size(), 1u);
  // The listing has only the file name to go by: every underscore turns into a space, and the
  // colon, dot and slash are lost.
  EXPECT_EQ(listed[0].label, "Before update  1 21 test");
  EXPECT_EQ(json::to_compact(snapshot_info_to_json(listed[0])),
            R"({"createdAt":1718000000000,"filename":"1718000000000_Before_update__1_21_test.json",)"
            R"("label":"Before update  1 21 test","minecraftVersion":"1.21.1","modCount":2,)"
            R"("modLoader":"fabric 0.16.9"})");
}

TEST_F(Snapshots, LabelsKeepLettersOfEveryScript) {
  // Letters and numbers of other scripts stay, as do underscore and hyphen. A byte that is not
  // valid UTF-8 becomes one underscore.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"caf\xC3\xA9 \xD0\x9C\xD0\xB8\xD1\x80", "caf\xC3\xA9_\xD0\x9C\xD0\xB8\xD1\x80"},
      {"a_b-c", "a_b-c"},
      {"\xC2\xBD x\xE2\x85\xA2", "\xC2\xBD_x\xE2\x85\xA2"},  // No and Nl numbers stay
      {"", ""},
      {"x\xFFy", "x_y"},
  };
  for (const auto& [label, sanitised] : cases) EXPECT_EQ(sanitize_snapshot_label(label), sanitised);

  const auto empty = save_snapshot(instance.path(), "", bom_with_mods(0), fixed_clock(5)).value();
  // The underscore is written even for an empty label. It makes the listed label empty, where a
  // name without one would show "Snapshot".
  EXPECT_EQ(empty.filename, "5_.json");
  EXPECT_EQ(list_snapshots(instance.path()).value().at(0).label, "");
}

TEST_F(Snapshots, ListsNewestFirstAndSkipsWhatIsNotASnapshot) {
  // Saved out of time order, so the expected order can only come from sorting.
  ASSERT_TRUE(save_snapshot(instance.path(), "one", bom_with_mods(1), fixed_clock(1000)));
  ASSERT_TRUE(save_snapshot(instance.path(), "three", bom_with_mods(3), fixed_clock(3000)));
  ASSERT_TRUE(save_snapshot(instance.path(), "two", bom_with_mods(2), fixed_clock(2000)));
  const std::string valid = write_bom_pretty(bom_with_mods(0));
  // Of the files planted here only abc.json and 1700000000000.json are listed. The rest fail on
  // the extension, which must be lower case, on an empty stem, on content that does not parse, or
  // on being a folder.
  instance.write("snapshots/abc.json", valid);
  instance.write("snapshots/1700000000000.json", valid);
  instance.write("snapshots/notes.txt", valid);
  instance.write("snapshots/backup.JSON", valid);
  instance.write("snapshots/.json", valid);
  instance.write("snapshots/4000_broken.json", "{");
  instance.write("snapshots/x.json/inner.json", valid);  // a folder named x.json
  // The target is a valid snapshot that is listed under its own name, so a sixth entry would mean
  // the link was followed.
  stdfs::create_symlink(folder() / "abc.json", folder() / "5000_link.json");

  const auto listed = list_snapshots(instance.path()).value();
  ASSERT_EQ(listed.size(), 5u);
  // The bare number is read as a time and is the largest here, so it comes first. abc.json has no
  // time, counts as 0 and comes last.
  EXPECT_EQ(listed[0], (SnapshotInfo{"1700000000000.json", "Snapshot", 1700000000000, 0, "1.21", "Vanilla"}));
  EXPECT_EQ(listed[1].filename, "3000_three.json");
  EXPECT_EQ(listed[1].mod_count, 3u);
  EXPECT_EQ(listed[2].filename, "2000_two.json");
  EXPECT_EQ(listed[3].filename, "1000_one.json");
  EXPECT_EQ(listed[4], (SnapshotInfo{"abc.json", "Snapshot", 0, 0, "1.21", "Vanilla"}));
}

TEST_F(Snapshots, MissingFolderIsEmptyNotAnError) {
  EXPECT_TRUE(list_snapshots(instance.path()).value().empty());
  EXPECT_EQ(load_snapshot(instance.path(), "1_x.json").error().display(),
            "Invalid share code format: Snapshot file not found: 1_x.json");
  // Deleting what is not there is a false result, not an error.
  EXPECT_FALSE(delete_snapshot(instance.path(), "1_x.json").value());
}

TEST_F(Snapshots, NamesFromOutsideStayInsideTheFolder) {
  const std::string valid = write_bom_pretty(bom_with_mods(1));
  instance.write("outside.json", valid);
  instance.write("snapshots/sub/in.json", valid);
  instance.write("snapshots/plain.txt", valid);
  instance.write("snapshots/keep.json", valid);
  stdfs::create_symlink(instance / "outside.json", folder() / "link.json");
  // Joining an absolute path with the path operator discards the folder on its left, so such a
  // name must be refused before the join. The length 11 keeps the NUL and the x in the string; a C
  // call would stop at the NUL and reach keep.json, which exists.
  const std::string hostile[] = {
      "../outside.json", "..\\outside.json", (instance / "outside.json").string(), "sub/in.json", "sub",
      "..", ".", "", "plain.txt", std::string("keep.json\0x", 11), "link.json", "missing.json"};
  for (const std::string& name : hostile) {
    const auto loaded = load_snapshot(instance.path(), name);
    ASSERT_FALSE(loaded) << name;
    // Each refusal reads like a missing file and repeats the name as given, so the message does
    // not tell why it was refused.
    EXPECT_EQ(loaded.error(), ExportError::invalid_format("Snapshot file not found: " + name)) << name;
    EXPECT_FALSE(delete_snapshot(instance.path(), name).value()) << name;
  }
  // The loop also tried to delete each name, so these check that the targets and the link itself
  // are still there.
  EXPECT_TRUE(stdfs::exists(instance / "outside.json"));
  EXPECT_TRUE(stdfs::exists(folder() / "sub/in.json"));
  EXPECT_TRUE(stdfs::is_symlink(folder() / "link.json"));

  // The plain name works, which also proves that the NUL variant did not delete this file.
  EXPECT_TRUE(load_snapshot(instance.path(), "keep.json"));
  EXPECT_TRUE(delete_snapshot(instance.path(), "keep.json").value());
  EXPECT_FALSE(stdfs::exists(folder() / "keep.json"));
  EXPECT_FALSE(delete_snapshot(instance.path(), "keep.json").value());
}

TEST_F(Snapshots, LinkedFolderIsNeverFollowed) {
  tests::TempDir elsewhere;
  const std::string valid = write_bom_pretty(bom_with_mods(1));
  elsewhere.write("1_there.json", valid);
  // Works only while the snapshots path does not exist yet, so nothing may be saved before this
  // line.
  stdfs::create_symlink(elsewhere.path(), folder());

  EXPECT_TRUE(list_snapshots(instance.path()).value().empty());
  EXPECT_EQ(load_snapshot(instance.path(), "1_there.json").error(),
            ExportError::invalid_format("Snapshot file not found: 1_there.json"));
  EXPECT_FALSE(delete_snapshot(instance.path(), "1_there.json").value());
  // Reading treats a linked folder as an empty one, but a save has nowhere to write and must
  // report an I/O error.
  const auto saved = save_snapshot(instance.path(), "x", bom_with_mods(0), fixed_clock(2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ExportError::Kind::io);
  // Counts every entry in the link's target, so a temporary file left there by the failed save
  // would show too.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere.path()), stdfs::directory_iterator()), 1);
  EXPECT_TRUE(stdfs::exists(elsewhere / "1_there.json"));
}

// An id reaches these without a lookup: an instance folder that is itself a
// link leads out as surely as a linked snapshots folder.
TEST_F(Snapshots, LinkedInstanceFolderIsNeverFollowed) {
  tests::TempDir elsewhere;
  elsewhere.write("snapshots/1_there.json", write_bom_pretty(bom_with_mods(1)));
  // Here the snapshots folder beneath the link is a real one, so a check of that folder alone
  // would let it through. The instance path has to be checked as well.
  const stdfs::path linked = instance / "linked-instance";
  stdfs::create_symlink(elsewhere.path(), linked);

  EXPECT_TRUE(list_snapshots(linked).value().empty());
  EXPECT_EQ(load_snapshot(linked, "1_there.json").error(),
            ExportError::invalid_format("Snapshot file not found: 1_there.json"));
  EXPECT_FALSE(delete_snapshot(linked, "1_there.json").value());
  EXPECT_FALSE(save_snapshot(linked, "x", bom_with_mods(0), fixed_clock(2)));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere / "snapshots"), stdfs::directory_iterator()), 1);
}

TEST_F(Snapshots, LongLabelsAreCutToFitTheFileSystem) {
  // The two-byte letter takes bytes 200 and 201 of the label. Cutting at 200 would split it, so
  // 199 bytes remain.
  const std::string label = std::string(199, 'a') + "\xC3\xA9" + std::string(300, 'b');
  const auto saved = save_snapshot(instance.path(), label, bom_with_mods(0), fixed_clock(7));
  ASSERT_TRUE(saved) << saved.error().display();
  // Cut before the two-byte letter that would straddle the limit.
  EXPECT_EQ(saved->filename, "7_" + std::string(199, 'a') + ".json");
  // The caller gets the label in full; only the file name is shortened.
  EXPECT_EQ(saved->label, label);
  EXPECT_TRUE(stdfs::is_regular_file(folder() / saved->filename));
}

TEST_F(Snapshots, BrokenFileLoadsAsJsonError) {
  // Listing skips a file like this without a word, whereas loading it by name has to say what is
  // wrong.
  instance.write("snapshots/1_bad.json", R"({"mods":[]})");
  EXPECT_EQ(load_snapshot(instance.path(), "1_bad.json").error(),
            ExportError::json("missing field `minecraftVersion` at line 1 column 11"));
}

TEST_F(Snapshots, SavesInTheSameMillisecondNeverOverwrite) {
  // Each save finds the same time. When the name is taken the time moves on by one millisecond, so
  // the saves end in 000, 001 and 002.
  const auto clock = fixed_clock(1700000000000);
  const auto first = save_snapshot(instance.path(), "Auto-Backup Pre-Import", bom_with_mods(1), clock).value();
  const auto second = save_snapshot(instance.path(), "Auto-Backup Pre-Import", bom_with_mods(2), clock).value();
  const auto third = save_snapshot(instance.path(), "Auto-Backup Pre-Import", bom_with_mods(3), clock).value();
  EXPECT_EQ(first.filename, "1700000000000_Auto-Backup_Pre-Import.json");
  EXPECT_EQ(second.filename, "1700000000001_Auto-Backup_Pre-Import.json");
  EXPECT_EQ(third.filename, "1700000000002_Auto-Backup_Pre-Import.json");
  // The reported time is the one in the file name, not the clock's, so it agrees with a later
  // listing.
  EXPECT_EQ(second.created_at, 1700000000001);
  EXPECT_EQ(second.label, "Auto-Backup Pre-Import");
  EXPECT_EQ(listed_names(instance.path()),
            (std::vector<std::string>{third.filename, second.filename, first.filename}));
  // Reading the counts back shows that the later saves left the earlier content alone.
  EXPECT_EQ(load_snapshot(instance.path(), first.filename).value().mods.size(), 1u);
  EXPECT_EQ(load_snapshot(instance.path(), second.filename).value().mods.size(), 2u);
  // Only the snapshot files: no temporary file is left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(folder()), stdfs::directory_iterator()), 3);
}

TEST_F(Snapshots, ClockBeforeEpochGivesZeroAndUnwritableFolderIsIo) {
  // A time before the epoch is raised to 0, so a saved name does not start with a minus sign.
  EXPECT_EQ(save_snapshot(instance.path(), "x", bom_with_mods(0), fixed_clock(-5)).value().filename, "0_x.json");
  // A plain file holds the folder's name, so creating the folder fails whatever rights the test
  // runs with.
  instance.write("blocked/snapshots", "a file where the folder should be");
  const auto failed = save_snapshot(instance / "blocked", "x", bom_with_mods(0), fixed_clock(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ExportError::Kind::io);
}

TEST(SnapshotNames, ParsesTimeAndLabel) {
  struct Case {
    std::string_view name;
    std::int64_t created_at;
    std::string_view label;
  };
  // One sign is accepted, two are not. Text that is no number, or is past the 64-bit range such as
  // the twenty nines, gives time 0 but keeps its label. The label starts after the first
  // underscore, and later ones turn into spaces.
  const Case cases[] = {
      {"1718000000000_Before_update.json", 1718000000000, "Before update"},
      {"+12_a.json", 12, "a"},
      {"-12_a.json", -12, "a"},
      {"+-12_a.json", 0, "a"},
      {"99999999999999999999_a.json", 0, "a"},
      {"12x_a.json", 0, "a"},
      {"_a_b.json", 0, "a b"},
      {"77.json", 77, "Snapshot"},
  };
  for (const Case& c : cases) {
    const auto parts = parse_snapshot_name(c.name);
    EXPECT_EQ(parts.created_at, c.created_at) << c.name;
    EXPECT_EQ(parts.label, c.label) << c.name;
  }
}

}  // namespace
}  // namespace dravik::core::export_
