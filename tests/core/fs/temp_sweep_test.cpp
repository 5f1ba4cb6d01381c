/*
 * Checks that leftover temporaries are told by their exact name and swept from a whole tree. The
 * first test holds is_temporary_name against near misses, the second sweeps a tree that mixes
 * leftovers with lookalikes, folders and links, and the third kills real writers in mid-write and
 * sweeps what they leave. Together they tie the names the writers give to the names the sweep
 * takes: a change of shape on one side alone makes them fail.
 */
#include "core/fs/temp_sweep.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/export/new_file.hpp"
#include "core/fs/atomic_file.hpp"
#include "tests/fixtures/killed_at_write.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOurs = ".tmp.38ac1da1-530f-46ec-a7ee-031478926253";

TEST(TempSweep, OnlyTheExactShapeOfThePanelsTemporariesIsOne) {
  struct Case {
    std::string_view name;
    bool temporary;
  };
  // Many of the refused names differ from kOurs in one respect only, such as a digit missing or
  // added, a suffix, or an x in place of a dash, so each pins one part of the check.
  const Case cases[] = {
      {kOurs, true},
      {".tmp.0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {".tmp.38AC1DA1-530F-46EC-A7EE-031478926253", false},  // the panel writes lower case
      {".tmp.38ac1da1-530f-16ec-a7ee-031478926253", false},  // not version 4
      {".tmp.38ac1da1-530f-46ec-c7ee-031478926253", false},  // not the RFC variant
      {".tmp.38ac1da1-530f-46ec-a7ee-03147892625", false},
      {".tmp.38ac1da1-530f-46ec-a7ee-0314789262531", false},
      {".tmp.38ac1da1-530f-46ec-a7ee-031478926253.part", false},
      {".tmp.38ac1da1x530f-46ec-a7ee-031478926253", false},
      {".tmp.index", false},  // a game's
      {".tmp.", false},
      // Names a user or a game may well give, and earlier panels gave too.
      {".draft.tmp-abc123", false},
      {".level.tmp-Q1w2E3", false},
      {".mod.tmp-backup", false},
      {".publish-2024ab", false},
      {".exclusive.tmp-a1B2c3", false},
      {"38ac1da1-530f-46ec-a7ee-031478926253", false},
      {"world.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
  // A freshly generated name must pass as well, or the sweep would miss the temporaries it exists
  // for.
  EXPECT_TRUE(is_temporary_name(new_temporary_name()));
}

TEST(TempSweep, RemovesThePanelsLeftoversAtAnyDepthAndNothingAUserOrAGameNamed) {
  tests::TempDir root;
  tests::TempDir outside;
  const std::string ours(kOurs);
  root.write(ours, "torn");
  root.write("config.json", "{}");
  root.write("instances/abc/" + ours, "torn");
  root.write("instances/abc/server/world/region/" + ours, "torn");
  // Made through the file manager, or by the game.
  const std::vector<std::string> kept = {
      "instances/abc/server/notes/.draft.tmp-abc123", "instances/abc/server/.publish-2024ab",
      "instances/abc/server/world/.level.tmp-Q1w2E3", "instances/abc/server/config/.mod.tmp-backup",
      "instances/abc/server/mods-cache/.tmp.index",   "server/.server.properties.tmp-GRAOs2",
  };
  for (const auto& name : kept) root.write(name, "kept");
  // The last digit 3 becomes 4, which still has the right shape, so only being a folder can save
  // this entry.
  stdfs::create_directories(root / "instances/abc" / (ours.substr(0, ours.size() - 1) + "4"));  // a folder is never one
  outside.write(ours, "outside");
  // The linked folder holds a file with a matching name: a sweep that went through the link would
  // delete it and count it.
  stdfs::create_directory_symlink(outside.path(), root / "instances/abc/server/link");
  // Here the link itself bears a matching name, and it must stay too, as it is not a regular file.
  stdfs::create_symlink(outside / ours, root / "server" / ours);

  // The three are the copies at the root, in instances/abc and in the region folder.
  EXPECT_EQ(remove_temporaries_beneath(root.path()), 3u);
  EXPECT_FALSE(stdfs::exists(root / ours));
  EXPECT_FALSE(stdfs::exists(root / "instances/abc" / ours));
  EXPECT_FALSE(stdfs::exists(root / "instances/abc/server/world/region" / ours));
  EXPECT_EQ(tests::read_file(root / "config.json"), "{}");
  for (const auto& name : kept) EXPECT_EQ(tests::read_file(root / name), "kept") << name;
  EXPECT_TRUE(stdfs::is_directory(root / "instances/abc" / (ours.substr(0, ours.size() - 1) + "4")));
  EXPECT_EQ(tests::read_file(outside / ours), "outside");
  EXPECT_TRUE(stdfs::is_symlink(root / "server" / ours));
  // A root that does not exist counts as nothing to remove.
  EXPECT_EQ(remove_temporaries_beneath(root / "missing"), 0u);
}

// What each writer leaves when it is killed before its rename is a
// temporary of that shape, which the sweep removes; the record stays.
TEST(TempSweep, FindsWhatEachWriterLeavesWhenKilledMidWrite) {
  struct Writer {
    std::string_view label;
    std::function<void(const stdfs::path& folder)> write;
  };
  const std::vector<Writer> writers = {
      {"atomic", [](const stdfs::path& folder) { (void)write_file_atomic(folder / "record.json", "{\"half"); }},
      {"publish",
       [](const stdfs::path& folder) {
         (void)export_::publish_under_free_name(folder, "{\"half", [](std::size_t) { return "mods.json"; }, 1);
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.label);
    tests::TempDir root;
    root.write("record.json", "{}");
    // SIGXFSZ is the signal for a write beyond the file size limit; ending on it shows that the
    // writer died writing and did not finish.
    EXPECT_EQ(tests::run_killed_at_first_write([&] { writer.write(root.path()); }), SIGXFSZ);
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(root.path())) {
      if (entry.path().filename() != "record.json") left.push_back(entry.path().filename().string());
    }
    // Exactly one leftover is required, which also makes left[0] valid below: with none, there
    // would be nothing for the sweep to prove.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_temporary_name(left[0])) << left[0];
    EXPECT_EQ(remove_temporaries_beneath(root.path()), 1u);
    // The old record is intact, even for the atomic writer whose target it was, because the new
    // content had not yet taken its name.
    EXPECT_EQ(tests::read_file(root / "record.json"), "{}");
  }
}

}  // namespace
}  // namespace dravik::core::fs
