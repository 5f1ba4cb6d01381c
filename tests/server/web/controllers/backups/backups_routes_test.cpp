// The backup routes over HTTP: the listing, the retention body and its
// checks, restore refusals, and the error mapping of runs and restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/web/controllers/backups/backups_routes.hpp"
#include "server/web/views/backup_entry_view.hpp"
#include "tests/fixtures/sparse_files.hpp"
#include "tests/server/web/controllers/backups/backups_app_fixture.hpp"

namespace dravik::tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;
namespace backups = server::web::controllers::backups;
namespace services = server::services;

// These two texts are compared with the whole reply body, not searched for within it.
constexpr std::string_view kRequired = "retention is required";
constexpr std::string_view kOutOfRange = "retention must be between 1 and 100";

// Most cases seed finished backups straight into the data folder, which gives them fixed times and
// ids and needs no server run.
class BackupsRoutesTest : public BackupsAppFixture {
 protected:
  // "alpha" is put in place before the application starts.
  void SetUp() override {
    add_instance("alpha", "Alpha", 30001, 31001);
    start_with_backups();
  }

  // The body goes out as raw text, so a test can send broken JSON, duplicate keys or another
  // content type.
  RawReply retention(const std::string& id, std::string_view body, std::string_view type = "application/json") {
    return admin("POST", "/api/instances/" + id + "/backups/retention", "x", type, body);
  }

  // Asks the registry and not the HTTP view. The fallback of -1 lies outside the accepted 1 to
  // 100, so it cannot pass for a stored value.
  std::int32_t stored_retention(const std::string& id) {
    auto config = state_.instances->get_instance(id);
    EXPECT_TRUE(config);
    return config ? config->backup_retention : -1;
  }
};

// The seeds have times 1000, 3000, 2000 with sequences 0, 1, 2, so neither the order of writing
// nor the sequence gives the expected 3000, 2000, 1000.
TEST_F(BackupsRoutesTest, ListingIsNewestFirstAndEmptyForUnknownOrBadIds) {
  const auto older = seed_backup("alpha", 1'000, 0);
  const auto newest = seed_backup("alpha", 3'000, 1);
  const auto middle = seed_backup("alpha", 2'000, 2);
  // A record for an id no instance has still lists: the instance is not looked up.
  seed_backup("ghost", 5'000, 3);

  const auto reply = admin("GET", "/api/instances/alpha/backups");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Built with the application's own entry renderer, so this comparison is about the order and the
  // wrapping; the fields of an entry are as the renderer gives them.
  const json expected = {{"backups",
                          {server::web::views::render_backup_entry(newest),
                           server::web::views::render_backup_entry(middle),
                           server::web::views::render_backup_entry(older)}}};
  EXPECT_EQ(reply.json(), expected);
  // An id is made of the time and the sequence, so 5000 and 3 give backup-5000-3.
  EXPECT_THAT(listed_ids("ghost"), ElementsAre("backup-5000-3"));

  // The escapes decode to "..", "bad id" and "../alpha". An id that names no backups folder gets
  // an empty list with status 200, not an error.
  for (const std::string path : {"/api/instances/nope/backups", "/api/instances/%2E%2E/backups",
                                 "/api/instances/bad%20id/backups", "/api/instances/..%2Falpha/backups"}) {
    const auto empty = admin("GET", path);
    EXPECT_EQ(empty.status, 200) << path;
    EXPECT_EQ(empty.body, R"({"backups":[]})") << path;
  }
}

TEST_F(BackupsRoutesTest, RetentionBodiesAreCheckedBeforeAnythingIsSavedOrDeleted) {
  // Five backups, backup-1000-0 to backup-5000-4, are more than the retention of 3 in several
  // refused bodies, so acting on one of them would delete files and show up below.
  for (std::uint64_t n = 0; n < 5; ++n) seed_backup("alpha", static_cast<std::int64_t>(1'000 * (n + 1)), n);
  const auto files_before = backup_files("alpha");
  const std::int32_t retention_before = stored_retention("alpha");
  struct Case {
    std::string id;
    std::string body;
    std::string type;
    int status;
    std::string text;  // empty: not compared
  };
  // A missing or null value and a whole number outside 1 to 100 give 400 with a fixed text. Values
  // that do not fit the field give 422: 2147483647 still fits 32 bits and fails the range check,
  // while 2147483648 does not fit. Cut-off JSON is 400, a wrong content type 415, an unknown
  // instance 404.
  const Case cases[] = {
      {"alpha", R"({})", "application/json", 400, std::string(kRequired)},
      {"alpha", R"({"retention":null,"other":1})", "application/json", 400, std::string(kRequired)},
      {"alpha", R"({"retention":0})", "application/json", 400, std::string(kOutOfRange)},
      {"alpha", R"({"retention":101})", "application/json", 400, std::string(kOutOfRange)},
      {"alpha", R"({"retention":-3})", "application/json", 400, std::string(kOutOfRange)},
      {"alpha", R"({"retention":2147483647})", "application/json", 400, std::string(kOutOfRange)},
      {"alpha", R"({"retention":1.5})", "application/json", 422, ""},
      {"alpha", R"({"retention":"3"})", "application/json", 422, ""},
      {"alpha", R"({"retention":2147483648})", "application/json", 422, ""},
      {"alpha", R"({"retention":2,"retention":3})", "application/json", 422, ""},
      {"alpha", R"({"retention":3)", "application/json", 400, ""},
      {"alpha", R"({"retention":3})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"nope", R"({"retention":3})", "application/json", 404, "Instance not found: nope"},
      {"%2E%2E", R"({"retention":3})", "application/json", 404, "Instance not found: .."},
  };
  for (const Case& c : cases) {
    // The id goes into the path as written, so "%2E%2E" is sent escaped while the refusal shows it
    // decoded as "..".
    const auto reply = retention(c.id, c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.id << " " << c.body << ": " << reply.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.id << " " << c.body;
    }
  }
  // Compared once after all the cases: ten names, a record and an archive for each of the five
  // backups.
  EXPECT_EQ(backup_files("alpha"), files_before);
  EXPECT_EQ(stored_retention("alpha"), retention_before);
}

TEST_F(BackupsRoutesTest, RetentionIsSavedThenTheOldestBeyondItArePruned) {
  for (std::uint64_t n = 0; n < 5; ++n) seed_backup("alpha", static_cast<std::int64_t>(1'000 * (n + 1)), n);

  // Five backups with a retention of 3 lose the two oldest, backup-1000-0 and backup-2000-1.
  auto reply = retention("alpha", R"({"retention":3})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"deletedBackups":2,"retention":3})");
  EXPECT_EQ(stored_retention("alpha"), 3);
  EXPECT_THAT(listed_ids("alpha"), ElementsAre("backup-5000-4", "backup-4000-3", "backup-3000-2"));
  // Pruning removes the record and the archive together, so three backups leave six files and no
  // orphan of either kind.
  EXPECT_THAT(backup_files("alpha"),
              ElementsAre("backup-3000-2.json", "backup-3000-2.tar.lz4", "backup-4000-3.json",
                          "backup-4000-3.tar.lz4", "backup-5000-4.json", "backup-5000-4.tar.lz4"));

  // Saving the same value again is accepted and finds nothing more to delete.
  EXPECT_EQ(retention("alpha", R"({"retention":3})").body, R"({"deletedBackups":0,"retention":3})");
  // Both ends of the range are taken.
  EXPECT_EQ(retention("alpha", R"({"retention":100})").body, R"({"deletedBackups":0,"retention":100})");
  EXPECT_EQ(stored_retention("alpha"), 100);
  // Three backups are left at this point, so a retention of 1 deletes two. The unknown key beside
  // it is ignored.
  EXPECT_EQ(retention("alpha", R"({"ignored":[1],"retention":1})").body, R"({"deletedBackups":2,"retention":1})");
  EXPECT_THAT(listed_ids("alpha"), ElementsAre("backup-5000-4"));
  // The registry's record and the file agree.
  EXPECT_EQ(admin("GET", "/api/instances/alpha").json().value("backupRetention", 0), 1);
}

TEST_F(BackupsRoutesTest, RestoreRefusalsLeaveTheInstanceAlone) {
  // A real backup of "alpha"; its id also serves the last case, where the instance is the part
  // that does not exist.
  const auto kept = seed_backup("alpha", 1'000, 0);
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  // The backup ids are, in turn, well formed but absent, a parent folder, one with a sequence that
  // is no number, and a path leading out of the folder. All get the same 404, with the decoded id
  // in the text.
  const Case cases[] = {
      {"/api/instances/alpha/backups/backup-1-1/restore", 404, "Backup archive not found: backup-1-1"},
      {"/api/instances/alpha/backups/%2E%2E/restore", 404, "Backup archive not found: .."},
      {"/api/instances/alpha/backups/backup-1-x/restore", 404, "Backup archive not found: backup-1-x"},
      {"/api/instances/alpha/backups/..%2Fbackup-1000-0/restore", 404,
       "Backup archive not found: ../backup-1000-0"},
      {"/api/instances/nope/backups/" + kept.id + "/restore", 404, "Instance not found: nope"},
  };
  // The raw file is kept, so any rewrite that changes the record's bytes during a refused restore
  // is noticed.
  const std::string record = read_file(instance_dir("alpha") / "instance.json");
  for (const Case& c : cases) {
    const auto reply = admin("POST", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    EXPECT_EQ(reply.body, c.text) << c.path;
  }
  EXPECT_EQ(read_file(instance_dir("alpha") / "instance.json"), record);
  EXPECT_THAT(listed_ids("alpha"), ElementsAre(kept.id));
}

TEST_F(BackupsRoutesTest, ManualBackupOfAnUnknownInstanceIsNotFound) {
  const auto reply = admin("POST", "/api/instances/nope/backups");
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(reply.body, "Instance not found: nope");
  // The refusal must come before the run creates a folder for the unknown id.
  EXPECT_FALSE(std::filesystem::exists(backups_dir("nope")));
}

// A game server can plant a sparse file of terabytes that takes no disk: a
// backup of it could never be restored, so the run is refused as too large
// with the folder's total, and leaves no archive, record or temporary file.
TEST_F(BackupsRoutesTest, ABackupPastWhatARestoreAcceptsIsRefusedAsTooLarge) {
  // 4 shifted left by 40 bits is 4,398,046,511,104 bytes, far above the 10,737,418,240 a restore
  // accepts.
  constexpr std::uint64_t kFourTebibytes = std::uint64_t{4} << 40;
  plant_sparse_file(instance_dir("alpha") / "server/world/huge.dat", kFourTebibytes, "head", "tail");
  std::uint64_t bytes = 0;
  // Adds up the logical sizes, not the disk space used, over everything in the instance's folder.
  // is_regular_file() follows links, so links are left out by a check of their own.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(instance_dir("alpha"))) {
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  }
  std::string total = std::to_string(bytes);
  // Puts in commas from the right, three digits at a time: 4398046511104 becomes
  // 4,398,046,511,104. Stopping at 3 avoids a leading comma when the digits divide evenly, as in
  // 123,456.
  for (std::size_t at = total.size(); at > 3; at -= 3) total.insert(at - 3, 1, ',');

  const auto reply = admin("POST", "/api/instances/alpha/backups");
  EXPECT_EQ(reply.status, 413) << reply.body;
  EXPECT_EQ(reply.body,
            fmt::format("Backup failed: the instance holds {} bytes; a restore accepts 10,737,418,240", total));
  // Checks the folder as well as the listing, since a leftover temporary file would not have to
  // appear in the listing.
  EXPECT_THAT(backup_files("alpha"), IsEmpty());
  EXPECT_THAT(listed_ids("alpha"), IsEmpty());
}

TEST(BackupErrorReplyTest, EachKindHasItsStatusAndKeepsItsText) {
  using Kind = services::BackupError::Kind;
  const struct {
    Kind kind;
    unsigned status;
  } cases[] = {{Kind::NotFound, 404}, {Kind::Conflict, 409}, {Kind::Invalid, 400}, {Kind::Io, 500},
               {Kind::TooLarge, 413}};
  // The same text goes through every kind, so the status is the only thing that may differ between
  // the replies.
  for (const auto& c : cases) {
    const auto error = backups::api_error_from_backup_error(services::BackupError{c.kind, "Backup failed: disk full"});
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.message(), "Backup failed: disk full");
  }
}

TEST(BackupErrorReplyTest, ARegistryRefusalOfARetentionIsNeverAConflict) {
  using core::model::InstanceError;
  EXPECT_EQ(backups::api_error_from_retention_error(InstanceError::not_found("Instance not found: x")).status(), 404u);
  // The same kind of refusal is a 409 when it comes from a backup run; for a retention it becomes
  // 400, like an invalid value.
  EXPECT_EQ(backups::api_error_from_retention_error(InstanceError::conflict("busy")).status(), 400u);
  EXPECT_EQ(backups::api_error_from_retention_error(InstanceError::invalid("bad")).status(), 400u);
  // An I/O failure keeps its own 500 and passes the system's text on unchanged.
  const auto io = backups::api_error_from_retention_error(InstanceError::io("No space left on device"));
  EXPECT_EQ(io.status(), 500u);
  EXPECT_EQ(io.message(), "No space left on device");
}

}  // namespace
}  // namespace dravik::tests
