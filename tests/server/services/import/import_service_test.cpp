/*
 * Exercises the import service's staging area: creating it, discarding one import, expiring old
 * ones and keeping other operations away from an import while its commit runs. The tests on
 * discard and expiry act on real folders through ImportFixture, which builds a service for each
 * test, and then look at the disk to see what was removed and what stayed. The concurrency test
 * swaps in a service whose commit stops on a gate, so the order of the competing calls is fixed.
 */
#include "server/services/import/import_service.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/services/import/import_fixture.hpp"

namespace dravik::server::services::testing {
namespace {

using Clock = std::chrono::system_clock;

TEST(ImportServiceCreateTest, MakesTheStagingRootWithItsParentsAndReportsWhatStopsIt) {
  tests::TempDir dir;
  const auto made = ImportService::create(dir / "a/b", nullptr, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "a/b/.staging"));
  EXPECT_EQ((*made)->staging_root(), dir / "a/b/.staging");
  EXPECT_TRUE(ImportService::create(dir / "a/b", nullptr, nullptr)) << "an existing staging root is fine";

  dir.write("c/.staging", "a file in the way");
  EXPECT_FALSE(ImportService::create(dir / "c", nullptr, nullptr));
  dir.write("d", "a file where the data directory goes");
  EXPECT_FALSE(ImportService::create(dir / "d", nullptr, nullptr));
}

class ImportDiscardTest : public ImportFixture {};

TEST_F(ImportDiscardTest, RemovesOnlyARealImportFolder) {
  make_import();
  put("world/region/r.0.0.mca", "region");
  tests::TempDir outside;
  outside.write("keep.txt", "keep");
  fs::create_symlink(outside.path(), service_->staging_root() / kOtherImportId);
  const fs::path uuid_file = service_->staging_root() / "b1b2b3b4-c1c2-4d1d-8e1e-f1f2f3f4f5f6";
  // The fixture writes by a path relative to the data directory, so the staging path is made
  // relative first.
  registry_fixture_.dir().write(uuid_file.lexically_relative(data_dir()).string(), "upload");
  fs::create_directories(service_->staging_root() / "not-an-id");

  const struct {
    std::string_view id;
    bool found;
  } cases[] = {
      {"c0c1c2c3-d4d5-4e6e-9f7f-808182838485", false},  // no such folder
      {"not-an-id", false},                            // a folder, but not an import id
      {"../.staging", false},
      {"", false},
      {kOtherImportId, false},  // a link, never followed
      {"b1b2b3b4-c1c2-4d1d-8e1e-f1f2f3f4f5f6", false},  // a file
      {kImportId, true},
  };
  // The real import comes last, so the refusals run while it still exists. An unknown or unfit id
  // is a successful call that returns false, not an error.
  for (const auto& c : cases) {
    const auto discarded = service_->discard(c.id);
    ASSERT_TRUE(discarded) << c.id << ": " << discarded.error().message;
    EXPECT_EQ(*discarded, c.found) << c.id;
  }
  EXPECT_FALSE(fs::exists(import_dir()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(service_->staging_root() / kOtherImportId));
  EXPECT_TRUE(fs::exists(uuid_file));
  EXPECT_TRUE(fs::is_directory(service_->staging_root() / "not-an-id"));
  EXPECT_EQ(service_->discard(kImportId), false) << "a second discard finds nothing";
}

// A commit held on its mark: a discard and a second commit of the same id are
// refused, expiry passes it over, and the held commit then finishes.
TEST_F(ImportDiscardTest, OneOperationPerImportIdWhileACommitRuns) {
  // The hook keeps a pointer to the gate, so the gate must outlive the commit. The future is
  // declared after it and is therefore destroyed first, and a future from std::async waits for its
  // task on destruction.
  CommitGate gate;
  make_service(gate.options());
  make_import();
  make_import(kOtherImportId);
  std::future<std::expected<ImportCommitResult, ImportError>> first =
      std::async(std::launch::async, [&] { return service_->commit(request()); });
  // Without this wait the second commit could take the mark first. That commit must also be
  // refused before the hook, as setting the gate's promise twice throws.
  ASSERT_TRUE(gate.wait_entered());

  const std::string busy = "Import " + std::string(kImportId) + " is being committed";
  const auto second = service_->commit(request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ImportError::conflict(busy));
  const auto discarded = service_->discard(kImportId);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error(), ImportError::conflict(busy));
  // 48 hours ahead puts both folders past their lifetime, so a count of 1 shows that the marked
  // one was skipped.
  EXPECT_EQ(service_->expire_stale(Clock::now() + std::chrono::hours(48)), 1U) << "only the idle import expires";
  EXPECT_TRUE(fs::is_directory(unpacked()));
  EXPECT_FALSE(fs::exists(import_dir(kOtherImportId)));

  gate.release();
  ASSERT_EQ(first.wait_for(kTestWait), std::future_status::ready);
  const auto committed = first.get();
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_FALSE(fs::exists(import_dir()));
  EXPECT_EQ(registry_->list_instances().size(), 1U);
  EXPECT_EQ(service_->discard(kImportId), false) << "the mark goes with the commit";
}

TEST_F(ImportDiscardTest, ExpiresOnlyImportFoldersPastTheirLifetime) {
  make_import();
  make_import(kOtherImportId);
  const fs::path staging = service_->staging_root();
  // The same digits as kOtherImportId, but in upper case, so the name does not count as an import
  // id.
  const std::string upper = "A0B1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D";
  fs::create_directories(staging / upper);
  fs::create_directories(staging / "leftover");
  registry_fixture_.dir().write(".staging/c0c1c2c3-d4d5-4e6e-9f7f-808182838485", "an upload in progress");
  tests::TempDir outside;
  fs::create_symlink(outside.path(), staging / "d0d1d2d3-d4d5-4e6e-9f7f-808182838485");

  // The caller passes the current time, so the test moves the clock forward instead of ageing the
  // folders.
  EXPECT_EQ(service_->expire_stale(Clock::now()), 0U) << "fresh folders stay";
  EXPECT_EQ(service_->expire_stale(Clock::now() + std::chrono::hours(23)), 0U);
  EXPECT_TRUE(fs::exists(unpacked()));

  // Of the six entries in the staging root only the two real folders with lower-case ids count.
  // Age alone is not enough, and the link's target is left alone too.
  EXPECT_EQ(service_->expire_stale(Clock::now() + kImportFolderLifetime + std::chrono::minutes(1)), 2U);
  EXPECT_FALSE(fs::exists(import_dir()));
  EXPECT_FALSE(fs::exists(import_dir(kOtherImportId)));
  EXPECT_TRUE(fs::is_directory(staging / upper));
  EXPECT_TRUE(fs::is_directory(staging / "leftover"));
  EXPECT_TRUE(fs::is_regular_file(staging / "c0c1c2c3-d4d5-4e6e-9f7f-808182838485"));
  EXPECT_TRUE(fs::is_symlink(staging / "d0d1d2d3-d4d5-4e6e-9f7f-808182838485"));
  EXPECT_TRUE(fs::is_directory(outside.path()));
}

}  // namespace
}  // namespace dravik::server::services::testing
