// Backups and restores of instances whose server runs, over HTTP with the
// fake game server: what the players are told, which servers stop and start,
// what a restore puts back, and a new user's whole try of the feature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/server/web/controllers/backups/backups_app_fixture.hpp"
#include "tests/server/web/controllers/console/console_socket_client.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using nlohmann::json;

// Compared for equality with a whole line of the server's recorded input, so any change in the
// wording of the announcement fails the search. The text says one minute although the fixture
// waits 50 ms.
constexpr std::string_view kAnnouncement = "say [Server is backing up, please check back in about 1 minute]";
// Compared with the raw reply text, so the order of the keys counts as well as their values.
constexpr std::string_view kRestored = R"({"message":"Backup restored successfully.","ok":true})";

class BackupsLifeTest : public BackupsAppFixture {
 protected:
  // The gate starts open, so runs pass their announcement without being held unless a test closes
  // it first.
  void SetUp() override { start_with_backups(); }

  // A vanilla instance with the fake as its server, the EULA accepted.
  std::string ready_instance(const std::string& name) {
    const std::string id = create_instance(name);
    place_server(id);
    EXPECT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
    return id;
  }

  // Starts the server, then polls the instance's view until it reports booted. The port comes from
  // that booted view and is what visit() needs; a view without one gives 0.
  std::uint16_t start_and_wait(const std::string& id) {
    const auto started = call("POST", "/api/instances/" + id + "/start");
    EXPECT_EQ(started.status, 200) << started.text;
    const auto view = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
    return static_cast<std::uint16_t>(view.value("internalMcPort", 0));
  }

  // A player who joins and leaves again; the panel records the visit.
  void visit(std::uint16_t port, const std::string& name) {
    // A failed join ends this helper and not the calling test, which goes on to its history check
    // with the failure already recorded.
    auto player = FakePlayer::join(port, name, 5s);
    ASSERT_TRUE(player.has_value()) << name << ": " << player.error().message;
  }

  // The names in the instance's player history once `count` are there.
  std::vector<std::string> history(const std::string& id, std::size_t count) {
    // The wait ends at `count` or more names, and the callers compare the whole list, so an extra
    // name still fails them. Sorting makes the result independent of join order: Steve then Alex
    // reads {"Alex", "Steve"}.
    const auto list = wait_for_players("/api/instances/" + id + "/players/history",
                                       [count](const json& players) { return players.size() >= count; });
    std::vector<std::string> names;
    for (const auto& player : list) names.push_back(player.value("name", ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The request is answered once the run is over, so the reply already carries the final status,
  // the logs and the archive size. If the server was running, wait for booted again before joining
  // it.
  Reply take_backup(const std::string& id) {
    auto reply = call("POST", "/api/instances/" + id + "/backups");
    EXPECT_EQ(reply.status, 201) << reply.text;
    return reply;
  }

  // Leaves the status unchecked; each caller asserts it together with the reply text.
  Reply restore(const std::string& id, const std::string& backup_id) {
    return call("POST", "/api/instances/" + id + "/backups/" + backup_id + "/restore");
  }

  std::vector<std::string> logs_of(const Reply& reply) {
    return reply.body.value("logs", std::vector<std::string>{});
  }

  // The session token travels as the first message on the socket. The caller must keep the
  // returned client alive for as long as it wants to read frames.
  std::unique_ptr<ConsoleClient> console_of(const std::string& id) {
    auto client = std::make_unique<ConsoleClient>(server_->port(), "/api/instances/" + id + "/console");
    client->send("AUTH " + token_);
    return client;
  }
};

TEST_F(BackupsLifeTest, BackupOfAStoppedInstanceTouchesNoServer) {
  const std::string id = ready_instance("Quiet");
  const auto reply = take_backup(id);
  EXPECT_EQ(reply.body.value("status", ""), "completed");
  EXPECT_EQ(reply.body.value("triggerType", ""), "manual");
  const auto logs = logs_of(reply);
  // Fatal on a wrong count, because the next check indexes the third entry.
  ASSERT_EQ(logs.size(), 5u) << reply.text;
  EXPECT_EQ(logs[2], "Server is offline. Proceeding directly with archive.");
  EXPECT_THAT(logs, Not(Contains("Restarting server...")));
  // The default is true, so a reply without the field fails instead of passing as stopped.
  EXPECT_FALSE(call("GET", "/api/instances/" + id).body.value("running", true));
  // No input at all means that neither the announcement nor a stop command was sent.
  EXPECT_TRUE(recorded_stdin(server_dir(id)).empty());
  const auto listed = call("GET", "/api/instances/" + id + "/backups").body;
  // The listing must hold exactly one entry, equal field for field to the one the backup request
  // returned.
  EXPECT_EQ(listed, (json{{"backups", {reply.body}}}));
  const auto archive = backups_dir(id) / reply.body.value("filename", "");
  // This form of file_size throws when the archive is missing, which also fails the test.
  EXPECT_EQ(std::filesystem::file_size(archive), reply.body.value("sizeBytes", std::uint64_t{0}));
}

TEST_F(BackupsLifeTest, BackupOfARunningInstanceAnnouncesStopsAndRestartsItOthersStayActive) {
  const std::string id = ready_instance("Busy");
  const std::string other = ready_instance("Other");
  start_and_wait(id);
  start_and_wait(other);  // the instance started last is the active one
  ASSERT_EQ(state_.instances->active_instance_id(), other);

  // Closed before the run begins, or the run could pass its announcement before the test gets to
  // act. Closing also clears the record of earlier arrivals.
  gate_->close();
  Reply taken;
  // The request blocks while the gate holds the run, so it needs its own thread. `taken` is read
  // after the join.
  std::thread run([&] { taken = call("POST", "/api/instances/" + id + "/backups"); });
  // Kept in a variable and asserted after the join: leaving the test here with a joinable thread
  // would terminate the process. The 30 s wait is shorter than the 60 s the gate holds a run,
  // which leaves time for the two requests below.
  const bool held = gate_->wait_reached(30s);
  // While the run holds the instance, nothing else may start or delete it.
  Reply start{}, removal{};
  if (held) {
    start = call("POST", "/api/instances/" + id + "/start");
    removal = call("DELETE", "/api/instances/" + id);
  }
  gate_->open();
  run.join();
  ASSERT_TRUE(held) << "the run never announced the backup";
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(start.text, "Instance 'Busy' is busy: backup in progress");
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(removal.text, "Instance 'Busy' is busy: backup in progress");

  ASSERT_EQ(taken.status, 201) << taken.text;
  EXPECT_EQ(taken.body.value("status", ""), "completed");
  const auto logs = logs_of(taken);
  EXPECT_THAT(logs, Contains("Stopping server for cold backup..."));
  EXPECT_THAT(logs, Contains("Restarting server..."));
  EXPECT_THAT(logs, Contains("Server restarted successfully."));
  const auto sent = recorded_stdin(server_dir(id));
  const auto said = std::find(sent.begin(), sent.end(), kAnnouncement);
  ASSERT_NE(said, sent.end());
  // The search for "stop" starts at the announcement, so a stop sent before the warning would not
  // count.
  EXPECT_NE(std::find(said, sent.end(), "stop"), sent.end()) << "the server was not stopped after the warning";

  const auto view = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
  EXPECT_TRUE(view.value("running", false));
  // The run started "Busy" last, yet that restart must not make it the active instance in place of
  // "Other".
  EXPECT_EQ(state_.instances->active_instance_id(), other);
  EXPECT_TRUE(call("GET", "/api/instances/" + other).body.value("running", false));
  EXPECT_EQ(call("GET", "/api/instances/" + id + "/backups").body, (json{{"backups", {taken.body}}}));
}

TEST_F(BackupsLifeTest, RestoreLeavesTheSavedRecordRepairedPortsAndHistoryAndTheConsoleSeesTheNextStart) {
  const std::string id = ready_instance("Restored");
  const std::string other = ready_instance("Neighbour");
  const auto port = start_and_wait(id);
  visit(port, "Steve");
  // Steve must be in the recorded history before the backup is taken, since the restore is later
  // judged by his being there.
  ASSERT_EQ(history(id, 1), std::vector<std::string>{"Steve"});
  // Taken before the backup, this view gives the retention and port that the archived record
  // should hold.
  const auto saved = call("GET", "/api/instances/" + id).body;
  const auto taken = take_backup(id);
  const std::string backup_id = taken.body.value("id", "");
  // The backup stopped and restarted the server, so the next visit has to wait for the boot.
  wait_for_view(id, [](const json& v) { return v.value("booted", false); });

  // After the backup: another visitor, a changed record, and the instance's
  // old port handed to its neighbour.
  visit(port, "Alex");
  ASSERT_EQ(history(id, 2), (std::vector<std::string>{"Alex", "Steve"}));
  // Changes the record after the backup, so that the restore has an old retention value to bring
  // back.
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/backups/retention", json{{"retention", 42}}).status, 200);
  const int old_port = saved.value("internalMcPort", 0);
  use_free_port(id);
  // Goes straight to the registry and gives the neighbour the port that the archived record still
  // names. Restoring that record as it is would leave two instances on one port.
  ASSERT_TRUE(state_.instances->modify_instance(
      other, [old_port](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
        config.internal_mc_port = old_port;
        return {};
      }));

  // Opened before the restore, so that the same socket is still in use at the next start.
  auto console = console_of(id);
  const auto restored = restore(id, backup_id);
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(restored.text, kRestored);

  const auto view = call("GET", "/api/instances/" + id).body;
  // The server was running when the restore was asked for; afterwards it is left stopped.
  EXPECT_FALSE(view.value("running", true));
  // The two defaults differ, so a field missing from both views fails the comparison.
  EXPECT_EQ(view.value("backupRetention", 0), saved.value("backupRetention", -1));
  EXPECT_EQ(view.value("name", ""), "Restored");
  EXPECT_NE(view.value("internalMcPort", 0), old_port) << "the restored port clashes with the neighbour's";
  EXPECT_EQ(state_.instances->get_instance(other)->internal_mc_port, old_port);
  // Alex came after the backup and must be gone; a leftover {"Alex", "Steve"} would end the wait
  // but fail the comparison.
  EXPECT_EQ(history(id, 1), std::vector<std::string>{"Steve"});

  // The console object survives the restore: the open socket sees the start.
  use_free_port(id);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
  bool done = false;
  // Reads until a frame contains "Done (" or no further frame comes; in the second case `done`
  // stays false and the check below reports it.
  while (auto frame = console->next()) {
    if ((done = frame->find("Done (") != std::string::npos)) break;
  }
  EXPECT_TRUE(done) << "the open console never saw the next start";
}

TEST_F(BackupsLifeTest, ANewUserBacksUpBreaksTheWorldRestoresAndGetsItBack) {
  const std::string id = ready_instance("Trial");
  const std::string world = "level data of the original world";
  // Written before the first start and the backup, so the archive contains this exact text to
  // compare with at the end.
  dir_.write("data/instances/" + id + "/server/world/level.dat", world);
  auto port = start_and_wait(id);
  visit(port, "Steve");
  ASSERT_EQ(history(id, 1), std::vector<std::string>{"Steve"});

  const auto taken = take_backup(id);
  ASSERT_EQ(taken.body.value("status", ""), "completed");
  wait_for_view(id, [](const json& v) { return v.value("booted", false); });
  visit(port, "Griefer");
  ASSERT_EQ(history(id, 2), (std::vector<std::string>{"Griefer", "Steve"}));

  // The world breaks: its level file is overwritten, then deleted.
  const std::string files = "/api/instances/" + id + "/files";
  const auto overwrite = call("PUT", files + "/content", json{{"path", "world/level.dat"}, {"content", "garbage"}});
  ASSERT_EQ(overwrite.status, 200) << overwrite.text;
  // Checked on disk as well as by status, so the later comparison cannot pass just because the
  // damage did not happen.
  ASSERT_EQ(read_file(server_dir(id) / "world/level.dat"), "garbage");
  const auto removal = call("POST", files + "/delete", json{{"path", "world/level.dat"}});
  ASSERT_EQ(removal.status, 200) << removal.text;
  ASSERT_FALSE(std::filesystem::exists(server_dir(id) / "world/level.dat"));

  const auto restored = restore(id, taken.body.value("id", ""));
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(restored.text, kRestored);
  use_free_port(id);
  // The instance has moved to a free port, so the old number is replaced before Bob joins.
  port = start_and_wait(id);

  // Read after the new start, which shows that the restored file also outlasts a boot.
  EXPECT_EQ(read_file(server_dir(id) / "world/level.dat"), world);
  const auto content = call("GET", files + "/content?path=world%2Flevel.dat");
  EXPECT_EQ(content.status, 200) << content.text;
  // Griefer joined after the backup, so the restored history holds Steve alone.
  EXPECT_EQ(history(id, 1), std::vector<std::string>{"Steve"});
  // The next visit adds to the restored history, not to the one before it.
  visit(port, "Bob");
  EXPECT_EQ(history(id, 2), (std::vector<std::string>{"Bob", "Steve"}));
}

}  // namespace
}  // namespace dravik::tests
