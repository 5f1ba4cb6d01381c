/*
 * Covers the operations on the manifest's config rows: toggling sync, moving, removing and
 * updating a hash. Tests seed rows through the fixture, run one operation on the store, then read
 * the file back to compare rows. They also compare identity() before and after, because an
 * operation that finds nothing to change must not save. Most operations take two spellings of a
 * path, and folder changes add a callback that picks or renames further rows.
 */
#include "server/services/manifest/config_bom_operations.hpp"

#include <gtest/gtest.h>

#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::ConfigFileEntry;

// The defaults make rows that differ by path alone, which is enough for the tests where digest and
// size do not matter.
ConfigFileEntry entry(std::string path, std::string sha1 = "s", std::uint64_t size = 1) {
  return ConfigFileEntry{.path = std::move(path), .sha1 = std::move(sha1), .file_size = size, .download_url = {}};
}

class ConfigOperationsTest : public BomStoreFixture {
 protected:
  void seed_configs(std::vector<ConfigFileEntry> configs) {
    auto bom = manifest("1.21.1");
    bom.configs = std::move(configs);
    seed(bom);
  }
};

TEST_F(ConfigOperationsTest, ToggleAddsARowWithTheFilesDigestThenRemovesIt) {
  const auto config = temp_.write("server/config/sodium.json", "abc");
  seed_configs({entry("other.toml")});

  auto added = toggle_config_sync(*store(), "config/sodium.json", config);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->outcome, ConfigSyncToggle::Outcome::added);
  // The digest and the size 3 belong to the bytes "abc" written above. The new row goes after the
  // existing one, so other.toml stays first.
  const auto row = entry("config/sodium.json", "a9993e364706816aba3e25717850c26c9cd0d89d", 3);
  EXPECT_EQ(added->entry, row);
  EXPECT_EQ(on_disk().configs, (std::vector<ConfigFileEntry>{entry("other.toml"), row}));
  EXPECT_TRUE(has_valid_signature(file()));

  fs::remove(config);  // removing a row needs no file
  auto removed = toggle_config_sync(*store(), "config/sodium.json", config);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->outcome, ConfigSyncToggle::Outcome::removed);
  EXPECT_FALSE(removed->entry);
  EXPECT_EQ(on_disk().configs, std::vector<ConfigFileEntry>{entry("other.toml")});
}

// An empty file is a normal file with size 0 and the digest of no bytes; it must not be mistaken
// for one that cannot be read.
TEST_F(ConfigOperationsTest, ToggleOfAnEmptyFileAndOfAnUnreadableOne) {
  seed_configs({});
  auto empty = toggle_config_sync(*store(), "empty.txt", temp_.write("empty.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->entry, entry("empty.txt", "da39a3ee5e6b4b0d3255bfef95601890afd80709", 0));

  const auto before = identity();
  auto unreadable = toggle_config_sync(*store(), "gone.txt", temp_ / "gone.txt");
  // A file that cannot be read is an outcome, not an error: the call succeeds, carries the reason
  // in read_error and leaves the manifest as it was, with just the empty.txt row.
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->outcome, ConfigSyncToggle::Outcome::unreadable);
  EXPECT_FALSE(unreadable->read_error.empty());
  EXPECT_EQ(identity(), before);
  EXPECT_EQ(on_disk().configs.size(), 1u);
}

TEST_F(ConfigOperationsTest, MoveAndHashUpdateTouchTheFirstMatchRemoveTakesAll) {
  // Both spellings of the same config are present, config/a.toml ahead of a.toml, so the cases
  // show which row is taken when either would match.
  const std::vector<ConfigFileEntry> rows = {entry("keep.txt"), entry("config/a.toml"), entry("a.toml")};
  struct Case {
    const char* name;
    std::function<std::expected<bool, BomOperationError>(BomStore&)> operation;
    bool answer;
    std::vector<ConfigFileEntry> after;
  };
  // Row order decides, not argument order. Move names a.toml first, yet config/a.toml becomes
  // b.toml because it stands earlier; the hash update picks the same row. Remove drops both
  // spellings and leaves keep.txt.
  const std::vector<Case> cases = {
      {"move", [](BomStore& s) { return move_config_entry(s, "a.toml", "config/a.toml", "b.toml"); }, true,
       {entry("keep.txt"), entry("b.toml"), entry("a.toml")}},
      {"move nothing", [](BomStore& s) { return move_config_entry(s, "x", "y", "b.toml"); }, false, rows},
      {"remove", [](BomStore& s) { return remove_config_entry(s, "config/a.toml", "a.toml"); }, true,
       {entry("keep.txt")}},
      {"remove nothing", [](BomStore& s) { return remove_config_entry(s, "x", "y"); }, false, rows},
      {"hash", [](BomStore& s) { return update_config_entry_hash(s, "a.toml", "config/a.toml", "ff", 9); }, true,
       {entry("keep.txt"), entry("config/a.toml", "ff", 9), entry("a.toml")}},
      {"hash nothing", [](BomStore& s) { return update_config_entry_hash(s, "x", "y", "ff", 9); }, false, rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed again for each case, since the operations before it may have changed the rows.
    seed_configs(rows);
    const auto before = identity();
    // Comparing with a bool also requires success: an expected that holds an error equals neither
    // true nor false.
    EXPECT_EQ(c.operation(*store()), c.answer);
    EXPECT_EQ(on_disk().configs, c.after);
    // The file must change exactly when the answer is true, so a call that matches no row may not
    // rewrite it.
    EXPECT_EQ(identity() != before, c.answer);
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

// The text is compared as dumped, so member order counts. A row without a download url leaves that
// member out instead of writing null.
TEST(ConfigEntryToJson, MembersInOrderAndNullForNoRow) {
  EXPECT_EQ(config_entry_to_json(std::nullopt).dump(), "null");
  EXPECT_EQ(config_entry_to_json(entry("a/b.toml", "ab", 12)).dump(), R"({"path":"a/b.toml","sha1":"ab","fileSize":12})");
  auto with_url = entry("z", "ab", 1);
  with_url.download_url = "https://x/z";
  EXPECT_EQ(config_entry_to_json(with_url).dump(), R"({"path":"z","sha1":"ab","fileSize":1,"downloadUrl":"https://x/z"})");
}

}  // namespace
}  // namespace dravik::server::services::testing

namespace dravik::server::services::testing {
namespace {

std::vector<std::string> row_paths(BomStore& store) {
  std::vector<std::string> paths;
  const auto bom = store.current();
  for (const auto& row : bom->configs) paths.push_back(row.path);
  return paths;
}

// The callbacks add to the two named paths and do not replace them: a row equal to the folder's
// own name is handled even though the callback rejects it.
TEST_F(ConfigOperationsTest, AFolderChangeTakesTheRowsItsCallerNames) {
  seed_configs({entry("pack/a.toml"), entry("pack/b.toml"), entry("keep.toml"), entry("pack")});
  // "pack" itself lacks the slash and fails this filter, so it goes by its exact name; keep.toml
  // matches neither way and stays.
  const ConfigRowFilter in_pack = [](std::string_view row) { return row.starts_with("pack/"); };
  auto removed = remove_config_entry(*store(), "pack", "config/pack", in_pack);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(row_paths(*store()), (std::vector<std::string>{"keep.toml"}));

  seed_configs({entry("old/a.toml"), entry("old"), entry("keep.toml")});
  // nullopt means the row is not in the folder. For "old/a.toml", substr(4) drops "old/" and
  // leaves "a.toml", giving "new/a.toml".
  const ConfigRowRelocation to_new = [](std::string_view row) -> std::optional<std::string> {
    if (!row.starts_with("old/")) return std::nullopt;
    return "new/" + std::string(row.substr(4));
  };
  auto moved = move_config_entry(*store(), "old", "config/old", "new", to_new);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  // Moved rows keep their places. The plain "old" became "new" through the named path, since
  // to_new refuses it.
  EXPECT_EQ(row_paths(*store()), (std::vector<std::string>{"new/a.toml", "new", "keep.toml"}));
  // By now no row starts with "old/", so the callback finds nothing either.
  auto untouched = move_config_entry(*store(), "nothing", "config/nothing", "x", to_new);
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched) << "no row named: nothing saved";
}

// This form is handed the content or a read error in place of a path. The error text must come
// back unchanged in read_error, with the call itself still a success.
TEST_F(ConfigOperationsTest, ToggleTakesBytesReadByTheCaller) {
  seed_configs({});
  auto added = toggle_config_sync(*store(), "a.toml", std::expected<std::string, std::string>("abc"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->outcome, ConfigSyncToggle::Outcome::added);
  EXPECT_EQ(added->entry->file_size, 3u);
  auto unreadable = toggle_config_sync(*store(), "b.toml", std::expected<std::string, std::string>(std::unexpected("gone")));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->outcome, ConfigSyncToggle::Outcome::unreadable);
  EXPECT_EQ(unreadable->read_error, "gone");
}

}  // namespace
}  // namespace dravik::server::services::testing
