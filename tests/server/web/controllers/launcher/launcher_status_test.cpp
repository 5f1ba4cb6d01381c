#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "server/web/controllers/launcher/launcher_status.hpp"
#include "server/web/controllers/launcher/max_players.hpp"
#include "tests/fixtures/sample_images.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

using server::web::controllers::launcher::max_players_from_properties;
using server::web::controllers::launcher::parse_max_players;
using server::web::controllers::launcher::versioned_url;

TEST(LauncherStatusRulesTest, MaxPlayersIsAnUnsigned32BitNumber) {
  const struct {
    const char* value;
    std::uint32_t max;
  } cases[] = {{"20", 20}, {"+20", 20}, {"-1", 0}, {"abc", 0}, {"", 0}, {"4294967295", 4294967295u},
               {"4294967296", 0}, {"2 0", 0}, {"++1", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_players(c.value), c.max) << c.value;

  TempDir dir;
  EXPECT_EQ(max_players_from_properties(dir.write("two", "max-players=5\nmotd=x\nmax-players=7\n")), 7u);
  EXPECT_EQ(max_players_from_properties(dir.write("none", "motd=x\n")), 0u);
  EXPECT_EQ(max_players_from_properties(dir / "missing"), 0u);
}

// Sets the file's modification time (and access time) to `when`.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const timespec time{seconds.count(), static_cast<long>(rest.count())};
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Bytes this process has taken in through read calls so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Waits until the system clock has passed the file's change time, so that
// the next change of the file gives it a later one.
void wait_past_change_time(const std::filesystem::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  timespec now{};
  for (;;) {
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    if (now.tv_sec > info.st_ctim.tv_sec || (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec))
      return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads max-players at `now`; true in `read_again` when the file was read
// rather than its value remembered.
std::uint32_t max_players_at(const std::filesystem::path& path, std::chrono::system_clock::time_point now,
                             bool& read_again) {
  const std::uint64_t before = bytes_read_so_far();
  const std::uint32_t max = max_players_from_properties(path, now);
  read_again = bytes_read_so_far() - before >= std::filesystem::file_size(path);
  return max;
}

// "max-players=N" followed by comment lines to 64 KiB: a read shows among
// the process's read bytes.
std::string properties_with(int max_players) {
  std::string text = fmt::format("max-players={}\n", max_players);
  while (text.size() < 64 * 1024) text += "#padding\n";
  return text;
}

// The anonymous status asks on every request; the file is read once per
// version of it (its device, inode, size and change time), except in the
// seconds after a change, when another change could keep them all: then at
// most once a second. The change time is the file system's: rewriting the
// file in place to the same size and giving it back its modification time
// is still a change.
TEST(LauncherStatusRulesTest, MaxPlayersIsReadOncePerVersionOfTheFile) {
  TempDir dir;
  const auto path = dir.write("server.properties", properties_with(5));
  const auto an_hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  set_modified(path, an_hour_ago);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  bool read_again = false;
  EXPECT_EQ(max_players_at(path, later, read_again), 5u);
  EXPECT_TRUE(read_again);
  // A settled version is not read again, a second later or not.
  EXPECT_EQ(max_players_at(path, later + std::chrono::seconds(2), read_again), 5u);
  EXPECT_FALSE(read_again);

  wait_past_change_time(path);
  dir.write("server.properties", properties_with(6));
  set_modified(path, an_hour_ago);
  EXPECT_EQ(max_players_at(path, later + std::chrono::seconds(3), read_again), 6u);
  EXPECT_TRUE(read_again);

  // Just changed: read again once a second while the change is recent, the
  // same version or not.
  wait_past_change_time(path);
  dir.write("server.properties", properties_with(7));
  const auto just_now = std::chrono::system_clock::now();
  EXPECT_EQ(max_players_at(path, just_now, read_again), 7u);
  EXPECT_TRUE(read_again);
  EXPECT_EQ(max_players_at(path, just_now + std::chrono::seconds(1), read_again), 7u);
  EXPECT_TRUE(read_again);
  dir.write("server.properties", properties_with(8));
  EXPECT_EQ(max_players_at(path, just_now + std::chrono::seconds(2), read_again), 8u);
  EXPECT_TRUE(read_again);
}

// A running game may touch its file all the time (here its mode, every
// 0.2 s): its change time never settles, and it is read at most once a
// second all the same, the value read last served in between; a new value
// is served once the second has passed.
TEST(LauncherStatusRulesTest, AFileTouchedAllTheTimeIsReadOnceASecond) {
  TempDir dir;
  const auto path = dir.write("server.properties", properties_with(3));
  const auto start = std::chrono::system_clock::now();
  std::string reads;
  std::string served;
  for (int step = 0; step <= 12; ++step) {
    ASSERT_EQ(::chmod(path.c_str(), step % 2 == 0 ? 0600 : 0640), 0);
    if (step == 7) dir.write("server.properties", properties_with(4));
    bool read_again = false;
    served += std::to_string(max_players_at(path, start + step * std::chrono::milliseconds(200), read_again));
    reads += read_again ? 'R' : '.';
  }
  EXPECT_EQ(reads, "R....R....R..");
  EXPECT_EQ(served, "3333333333444");
}

// A game server may date its file years ahead: the value is remembered all
// the same once the file's change time has settled.
TEST(LauncherStatusRulesTest, AFileDatedAheadIsStillReadOnce) {
  TempDir dir;
  const auto path = dir.write("server.properties", properties_with(9));
  set_modified(path, std::chrono::system_clock::now() + std::chrono::years(10));
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  bool read_again = false;
  EXPECT_EQ(max_players_at(path, later, read_again), 9u);
  EXPECT_TRUE(read_again);
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(max_players_at(path, later, read_again), 9u);
    EXPECT_FALSE(read_again) << request;
  }
}

TEST(LauncherStatusRulesTest, AddressesGetTheirVersionOnce) {
  const struct {
    std::optional<std::string> url, sha1, expected;
  } cases[] = {
      {std::nullopt, "abc", std::nullopt},
      {"/files/branding/icon", std::nullopt, "/files/branding/icon"},
      {"/files/branding/icon", "abc", "/files/branding/icon?v=abc"},
      {"/files/branding/icon?v=old", "abc", "/files/branding/icon?v=old"},
  };
  for (const auto& c : cases) EXPECT_EQ(versioned_url(c.url, c.sha1), c.expected);
}

class LauncherStatusTest : public LauncherAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  void set_reason(const std::string& id, std::optional<std::string> reason) {
    ASSERT_TRUE(state_.instances->modify_instance(
        id, [&reason](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
          config.last_shutdown_reason = reason;
          return {};
        }));
  }
};

TEST_F(LauncherStatusTest, LegacyFormWithoutAHostHeader) {
  const std::string id = create_instance("Status");
  const auto reply = send("GET", "/status", std::nullopt);
  ASSERT_EQ(reply.status, 200);
  const auto config = state_.config->current_server_config();
  EXPECT_EQ(reply.body, fmt::format(R"({{"max":0,"name":"{}","online":0,"players":[],"ready":false,)"
                                    R"("running":false,"version":"{}","wakeable":false,"waking":false}})",
                                    config.server_title, config.minecraft_version));
}

TEST_F(LauncherStatusTest, StoppedInstancesByReasonAndWakingSet) {
  const std::string id = create_instance("Sleepy");
  dir_.write("data/instances/" + id + "/server/server.properties", "max-players=12\n");
  const struct {
    const char* label;
    std::optional<std::string> reason;
    bool waking_set;
    bool wakeable, waking;
  } cases[] = {
      {"idle", "idle", false, true, false},
      {"manual", "manual", false, false, false},
      {"Idle in capitals", "Idle", false, false, false},
      {"no reason", std::nullopt, false, false, false},
      {"idle and starting", "idle", true, false, true},
  };
  for (const auto& c : cases) {
    set_reason(id, c.reason);
    if (c.waking_set) state_.instances->waking().insert(id);
    const auto status = launcher_get("/" + id + "/status").json();
    state_.instances->waking().erase(id);
    EXPECT_EQ(status["wakeable"], c.wakeable) << c.label;
    EXPECT_EQ(status["waking"], c.waking) << c.label;
    EXPECT_EQ(status["running"], false) << c.label;
    EXPECT_EQ(status["max"], 12) << c.label;
    EXPECT_EQ(status["name"], "Sleepy") << c.label;
    EXPECT_EQ(status["instanceId"], id) << c.label;
    EXPECT_EQ(status.size(), 13u) << c.label;
  }
}

TEST_F(LauncherStatusTest, BrandingAddressesFromTheManifest) {
  const std::string id = create_instance("Branded");
  auto fresh = launcher_get("/" + id + "/status").json();
  EXPECT_TRUE(fresh["iconUrl"].is_null());
  EXPECT_TRUE(fresh["bannerUrl"].is_null());
  EXPECT_EQ(fresh["bannerIsAnimated"], false);

  const auto uploaded = admin_multipart("POST", "/api/instances/" + id + "/branding/banner", {{"f", sample_gif(2)}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const auto branded = launcher_get("/" + id + "/status").json();
  EXPECT_EQ(branded["bannerUrl"], uploaded.json()["url"]);
  EXPECT_EQ(branded["bannerIsAnimated"], true);
  EXPECT_TRUE(branded["iconUrl"].is_null());
}

}  // namespace
}  // namespace dravik::tests
