#include "core/fs/temp_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/atomic_file.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(TempSweep, KnowsTheNamesOfTheWritersTemporaries) {
  struct Case {
    std::string_view name;
    bool temporary;
  };
  const Case cases[] = {
      {".config.json.tmp-cL1mN6", true},        // the atomic writer's
      {".server.properties.tmp-GRAOs2", true},  // beside a dotted name
      {".exclusive.tmp-a1B2c3", true},          // the exclusive writer's
      {".tmp.38ac1da1-530f-46ec-a7ee-031478926253", true},
      {".publish-Zz09aa", true},
      {"config.json", false},
      {"notes.tmp-abcdef", false},  // not hidden: a user's name
      {".tmp-abcdef", false},       // no record name before the marker
      {".config.json.tmp-abc", false},
      {".config.json.tmp-abc-ef", false},
      {".tmp.", false},
      {".publish-toolong1", false},
      {"world.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

TEST(TempSweep, RemovesLeftoversAtAnyDepthButNothingElseAndNothingOutside) {
  tests::TempDir root;
  tests::TempDir outside;
  root.write(".config.json.tmp-cL1mN6", "torn");
  root.write("config.json", "{}");
  root.write("instances/abc/.instance.json.tmp-Q1w2E3", "torn");
  root.write("instances/abc/server/world/region/.tmp.1234", "torn");
  root.write("instances/abc/server/notes.txt", "kept");
  stdfs::create_directories(root / "instances/abc/.folder.tmp-aaaaaa");  // a folder is never a temporary
  outside.write(".secret.tmp-zzzzzz", "outside");
  stdfs::create_directory_symlink(outside.path(), root / "instances/abc/server/link");
  stdfs::create_symlink(outside / ".secret.tmp-zzzzzz", root / ".link.tmp-yyyyyy");

  EXPECT_EQ(remove_temporaries_beneath(root.path()), 3u);
  EXPECT_FALSE(stdfs::exists(root / ".config.json.tmp-cL1mN6"));
  EXPECT_FALSE(stdfs::exists(root / "instances/abc/.instance.json.tmp-Q1w2E3"));
  EXPECT_FALSE(stdfs::exists(root / "instances/abc/server/world/region/.tmp.1234"));
  EXPECT_EQ(tests::read_file(root / "config.json"), "{}");
  EXPECT_EQ(tests::read_file(root / "instances/abc/server/notes.txt"), "kept");
  EXPECT_TRUE(stdfs::is_directory(root / "instances/abc/.folder.tmp-aaaaaa"));
  EXPECT_EQ(tests::read_file(outside / ".secret.tmp-zzzzzz"), "outside");
  EXPECT_TRUE(stdfs::is_symlink(root / ".link.tmp-yyyyyy"));
  EXPECT_EQ(remove_temporaries_beneath(root / "missing"), 0u);
}

TEST(TempSweep, FindsWhatTheAtomicWriterLeavesWhenKilledBeforeItsRename) {
  tests::TempDir root;
  ASSERT_TRUE(write_file_atomic(root / "record.json", "{}"));
  // The name the writer gives its temporary, as a kill would leave it.
  const auto left = root.write(".record.json.tmp-AbC123", "{\"half");
  EXPECT_TRUE(is_temporary_name(left.filename().string()));
  EXPECT_EQ(remove_temporaries_beneath(root.path()), 1u);
  EXPECT_EQ(tests::read_file(root / "record.json"), "{}");
}

}  // namespace
}  // namespace dravik::core::fs
