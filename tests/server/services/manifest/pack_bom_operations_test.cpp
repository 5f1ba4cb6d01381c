/*
 * Tests the operations on shader pack and resource pack rows: deleting, filling in missing
 * metadata and enforcing resource packs. Both kinds live in one manifest but have separate folders
 * and row lists, and an operation on one must leave the other alone. Refreshing is tested with a
 * fake metadata source that records which files are read and can run a callback during a read.
 * That callback is how the locking rule is checked: the store must stay usable by others while
 * packs are being read.
 */
#include "server/services/manifest/pack_bom_operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::PackEntry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Everything but the name stays unset, which is the state a refresh is meant to fill.
PackEntry pack(std::string filename) {
  PackEntry entry;
  entry.filename = std::move(filename);
  return entry;
}

std::vector<std::string> pack_filenames(const std::vector<PackEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.filename);
  return names;
}

// Answers from tables keyed by file name; anything else cannot be read.
class FakePackMetadata : public PackMetadataSource {
 public:
  std::map<std::string, ShaderPackMetadata> shaders;
  std::map<std::string, ResourcePackMetadata> resources;
  // Does nothing by default; a test can set it to act in the middle of a read.
  std::function<void()> while_reading = [] {};

  std::expected<ShaderPackMetadata, std::string> read_shader_pack(const fs::path& path) const override {
    return answer(shaders, path);
  }
  std::expected<ResourcePackMetadata, std::string> read_resource_pack(const fs::path& path) const override {
    return answer(resources, path);
  }
  std::vector<std::string> reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
  }

 private:
  // One body serves both tables. It is const because the interface is, hence the mutable members
  // for the recorded reads.
  template <class T>
  std::expected<T, std::string> answer(const std::map<std::string, T>& table, const fs::path& path) const {
    {
      // The lock covers the recording only and ends with this block, so the callback below runs
      // without it and could itself call reads().
      std::lock_guard guard(mutex_);
      reads_.push_back(path.filename().string());
    }
    while_reading();
    const auto found = table.find(path.filename().string());
    if (found == table.end()) return std::unexpected("not a pack");
    return found->second;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> reads_;
};

class PackOperationsTest : public BomStoreFixture {
 protected:
  PacksContext context() { return PacksContext{temp_ / "shaderpacks", temp_ / "resourcepacks", store()}; }
  void add_file(PackKind kind, const std::string& name) const {
    temp_.write((kind == PackKind::shaderpacks ? "shaderpacks/" : "resourcepacks/") + name, "zip");
  }
  void seed_packs(std::vector<PackEntry> shaders, std::vector<PackEntry> resources) {
    auto bom = manifest("1.21.1");
    bom.shaderpacks = std::move(shaders);
    bom.resourcepacks = std::move(resources);
    seed(bom);
  }
};

TEST_F(PackOperationsTest, DeleteRemovesTheFileAndTheRowsOfItsKindOnly) {
  for (const auto kind : {PackKind::shaderpacks, PackKind::resourcepacks}) {
    SCOPED_TRACE(kind == PackKind::shaderpacks ? "shader packs" : "resource packs");
    add_file(kind, "p.zip");
    // The name p.zip is in both lists, so a delete that ignored the kind would show up in the
    // other list.
    seed_packs({pack("p.zip"), pack("q.zip")}, {pack("p.zip")});
    auto deleted = delete_pack(context(), kind, "p");  // made safe: "p.zip"
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(context().folder(kind) / "p.zip"));
    const auto saved = on_disk();
    if (kind == PackKind::shaderpacks) {
      EXPECT_THAT(pack_filenames(saved.shaderpacks), ElementsAre("q.zip"));
      EXPECT_THAT(pack_filenames(saved.resourcepacks), ElementsAre("p.zip"));
    } else {
      EXPECT_THAT(pack_filenames(saved.shaderpacks), ElementsAre("p.zip", "q.zip"));
      EXPECT_TRUE(saved.resourcepacks.empty());
    }
    EXPECT_TRUE(has_valid_signature(file()));
  }
  // A pack with neither file nor row is a successful false; only an empty name is an error.
  EXPECT_EQ(delete_pack(context(), PackKind::shaderpacks, "absent.zip"), false);
  EXPECT_EQ(delete_pack(context(), PackKind::shaderpacks, "").error(), BomOperationError::invalid("filename is required"));
}

// A row is read when it lacks a version or a pack format and its file is in the folder. Version
// and format then come from the pack, while a description already there is kept.
TEST_F(PackOperationsTest, RefreshFillsWhatRowsLackFromThePacksThemselves) {
  for (const auto* name : {"needs.zip", "complete.zip", "unreadable.zip", "format-only.zip"}) {
    add_file(PackKind::resourcepacks, name);
  }
  // Placed beside the pack folder, where the row "../evil.zip" would lead. The fake could describe
  // it, so only the refresh itself keeps it from being read.
  temp_.write("evil.zip", "zip");
  PackEntry described = pack("needs.zip");
  described.description = "kept";
  // Has version and format but no description, and must still not be read: a missing description
  // alone is no reason to open a resource pack.
  PackEntry complete = pack("complete.zip");
  complete.version = "1.0";
  complete.pack_format = 15;
  PackEntry format_only = pack("format-only.zip");
  // The missing format causes a read, and that read also replaces "old" by 1.21.
  format_only.version = "old";
  seed_packs({}, {described, complete, pack("unreadable.zip"), pack("no-file.zip"), pack("../evil.zip"), format_only});

  FakePackMetadata metadata;
  metadata.resources["needs.zip"] = {.version = "1.20-1.20.1", .pack_format = 15, .description = "ignored"};
  metadata.resources["format-only.zip"] = {.version = "1.21", .pack_format = 34, .description = "added"};
  metadata.resources["evil.zip"] = {.version = "x", .pack_format = 1, .description = {}};
  auto refreshed = refresh_pack_entries(context(), PackKind::resourcepacks, metadata);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_TRUE(*refreshed);
  // Compared without order, as the sequence of reads is not promised. Absent are complete.zip, the
  // row without a file and the one outside the folder.
  EXPECT_THAT(metadata.reads(), UnorderedElementsAre("needs.zip", "unreadable.zip", "format-only.zip"));

  const auto rows = on_disk().resourcepacks;
  EXPECT_EQ(rows[0].version, "1.20-1.20.1");
  EXPECT_EQ(rows[0].pack_format, 15u);
  EXPECT_EQ(rows[0].description, "kept");
  EXPECT_EQ(rows[1], complete);
  // A pack that cannot be read leaves its row unchanged and does not fail the refresh for the
  // rest.
  EXPECT_EQ(rows[2], pack("unreadable.zip"));
  EXPECT_EQ(rows[3], pack("no-file.zip"));
  EXPECT_EQ(rows[4], pack("../evil.zip"));
  EXPECT_EQ(rows[5].version, "1.21");
  EXPECT_EQ(rows[5].pack_format, 34u);
  EXPECT_EQ(rows[5].description, "added");
  EXPECT_TRUE(has_valid_signature(file()));
}

TEST_F(PackOperationsTest, RefreshOfShaderPacksSetsVersionAndDescriptionAndSavesOnlyOnChange) {
  add_file(PackKind::shaderpacks, "s.zip");
  seed_packs({pack("s.zip")}, {});
  FakePackMetadata metadata;
  auto refreshed = refresh_pack_entries(context(), PackKind::shaderpacks, metadata);  // unreadable: nothing
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(*refreshed);

  metadata.shaders["s.zip"] = {.version = "r5", .description = "Soft shadows"};
  refreshed = refresh_pack_entries(context(), PackKind::shaderpacks, metadata);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(on_disk().shaderpacks[0].version, "r5");
  EXPECT_EQ(on_disk().shaderpacks[0].description, "Soft shadows");
  // Shader packs get no pack format, so its absence must not count as something still to fill.
  EXPECT_FALSE(on_disk().shaderpacks[0].pack_format);

  const auto before = identity();
  metadata.shaders["s.zip"].version = "r6";  // the row has a version now: not read again
  ASSERT_TRUE(refresh_pack_entries(context(), PackKind::shaderpacks, metadata));
  EXPECT_EQ(identity(), before);
}

// Reading packs can be slow, so the manifest lock must be free meanwhile. The test uses the store
// from another thread while a read is in progress.
TEST_F(PackOperationsTest, PackMetadataIsReadWithoutHoldingTheManifestLock) {
  // Bounds the wait, so that a refresh holding the lock ends in a failed expectation and not in a
  // test stuck at join().
  options_.lock_wait = std::chrono::milliseconds(200);
  add_file(PackKind::shaderpacks, "s.zip");
  seed_packs({pack("s.zip")}, {});
  FakePackMetadata metadata;
  metadata.shaders["s.zip"] = {.version = "r5", .description = {}};
  bool other_call_ran = false;
  metadata.while_reading = [&] {
    // A second thread is needed because a lock may treat the thread that holds it differently.
    // Joining inside the callback makes the call finish during the read, and makes the flag ready
    // to be checked.
    std::thread other([&] { other_call_ran = store()->current().has_value(); });
    other.join();
  };
  ASSERT_TRUE(refresh_pack_entries(context(), PackKind::shaderpacks, metadata));
  EXPECT_TRUE(other_call_ran);
}

// The list sets the complete state: rows not named lose their flag, even an explicit false such as
// C starts with.
TEST_F(PackOperationsTest, EnforcedResourcePacksAreFlaggedAndMovedToTheFront) {
  struct Case {
    const char* name;
    std::vector<std::string> enforce;
    std::vector<std::string> order;
    std::vector<std::optional<bool>> flags;
  };
  // The front follows the order of the request: from A, B, C, A, enforcing B then A gives B, A, C,
  // A. The second A is flagged but stays in place. Unknown names are ignored, and a repeated C
  // moves once.
  const std::vector<Case> cases = {
      {"two of three", {"B", "A"}, {"B", "A", "C", "A"}, {true, true, std::nullopt, true}},
      {"unknown and repeated names", {"X", "C", "C"}, {"C", "A", "B", "A"}, {true, std::nullopt, std::nullopt, std::nullopt}},
      {"none", {}, {"A", "B", "C", "A"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackEntry was_enforced = pack("C");
    was_enforced.server_enforced = false;
    PackEntry second_a = pack("A");
    // Marks the second A, since the two rows could not be told apart by name.
    second_a.version = "second";
    seed_packs({}, {pack("A"), pack("B"), was_enforced, second_a});
    ASSERT_TRUE(set_server_resource_packs(*store(), c.enforce));
    const auto rows = on_disk().resourcepacks;
    EXPECT_EQ(pack_filenames(rows), c.order);
    std::vector<std::optional<bool>> flags;
    for (const auto& r : rows) flags.push_back(r.server_enforced);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(rows.back().version, "second");  // the repeated name moved only the first row
    EXPECT_TRUE(has_valid_signature(file()));
  }
}

}  // namespace
}  // namespace dravik::server::services::testing
