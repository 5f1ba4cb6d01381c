// One server folder as its game server (or, under the Docker driver, anything
// in its container) may leave it, driven through the panel's real routes: a
// jar rewritten to run on the host, a server.properties of millions of short
// lines, a player list of millions of empty entries, a ban list just under
// its limits, a sparse giant and a FIFO. No route runs a file of the folder on the host, memory stays far
// below what the files would cost as parsed trees, and copies keep holes
// instead of filling the disk.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fixtures/resident_memory.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kEngineRefusal =
    "World generation needs a headless server, which runs only with the native execution driver; under the "
    "Docker driver the map shows the terrain the server has already generated.";
constexpr std::uintmax_t kSparseBytes = 1ULL << 30;
// What a copy of the folder may take on disk: the fake's jar, a few small
// files and the planted lists, never the sparse giant's length.
constexpr std::uintmax_t kCopyDiskBound = 48ULL << 20;
constexpr long kKiBPerMiB = 1024;
// What a pardon or offline bans in a 16 MiB ban list may add to the peak:
// the file and its new text, not the list parsed into trees (over 300 MiB
// for one pardon). The sanitizers keep what was freed for a while (up to
// 256 MiB), the tree of each entry read among it, so there it is looser.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBanListEditBoundKiB = 240 * kKiBPerMiB;
#else
constexpr long kBanListEditBoundKiB = 160 * kKiBPerMiB;
#endif
constexpr int kPlantedBans = 49'990;

// Bytes below `root` really held on disk; links and FIFOs are not followed.
std::uintmax_t disk_use(const stdfs::path& root) {
  std::uintmax_t total = 0;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<std::uintmax_t>(info.st_blocks) * 512;
  }
  return total;
}

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A listening Unix socket where the panel looks for the Docker engine: start-up
// then picks the Docker driver. Nothing here needs the engine to answer.
class DockerSocketStandIn {
 public:
  explicit DockerSocketStandIn(const stdfs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    text.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 16) == 0;
  }
  ~DockerSocketStandIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  DockerSocketStandIn(const DockerSocketStandIn&) = delete;
  DockerSocketStandIn& operator=(const DockerSocketStandIn&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// kPlantedBans bans as the game writes them, "p0" to "p49989", with reasons
// long enough that the file comes to just under 16 MiB.
std::string planted_ban_list() {
  const std::string reason(182, 'r');
  std::string list = "[";
  for (int i = 0; i < kPlantedBans; ++i) {
    list += fmt::format(R"({}{{"uuid":"00000000-0000-3000-8000-{:012}","name":"p{}","created":"2024-05-01 13:45:00 )"
                        R"(+02:00","source":"Server","expires":"forever","reason":"{}"}})",
                        i == 0 ? "" : ",", i, i, reason);
  }
  return list + "]";
}

class HostileFolderTest : public InstanceAppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(docker_.bound());
    start_signed_in({}, {{"DRAVIK_EXECUTION_DRIVER", "docker"},
                         {"DOCKER_HOST", "unix://" + (dir_ / "docker.sock").string()}});
    if (HasFatalFailure()) return;
    id_ = create_instance("Hostile");
    place_server(id_);
    ASSERT_EQ(call("POST", "/api/instances/" + id_ + "/eula", json{{"accepted", true}}).status, 200);
    plant(server_dir(id_));
  }

  // What the game may leave in its folder.
  static void plant(const stdfs::path& server) {
    // server.properties just under the panel's 4 MiB read cap, of 3-byte lines.
    std::string properties = "max-players=20\n";
    while (properties.size() + 3 < (4ULL << 20) - 64) properties += "a=\n";
    write_text(server / "server.properties", properties);
    // A whitelist of empty arrays just under the 16 MiB cap.
    std::string list = "[[]";
    while (list.size() + 4 < (16ULL << 20) - 64) list += ",[]";
    list += "]";
    write_text(server / "whitelist.json", list);
    write_text(server / "libraries/big.jar", "PK");
    stdfs::resize_file(server / "libraries/big.jar", kSparseBytes);
    stdfs::create_directories(server / "world");
    ASSERT_EQ(::mkfifo((server / "world/level.dat").c_str(), 0644), 0);
  }

  // `count` copies of one request at once, without the admin's token when
  // `anonymous`; the replies in order.
  std::vector<Reply> at_once(int count, std::string_view method, const std::string& path, bool anonymous = false) {
    std::vector<Reply> replies(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        if (!anonymous) {
          replies[static_cast<std::size_t>(i)] = call(method, path);
          return;
        }
        RawClient client(server_->port(), kCallLimit);
        client.send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", method, path));
        const std::string raw = client.read_all();
        Reply& reply = replies[static_cast<std::size_t>(i)];
        if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
        const auto end = raw.find("\r\n\r\n");
        reply.text = end == std::string::npos ? raw : raw.substr(end + 4);
        reply.body = json::parse(reply.text, nullptr, false);
      });
    }
    for (auto& thread : threads) thread.join();
    return replies;
  }

  // The replies of `requests` (method, path and body) made at once.
  std::vector<Reply> all_at_once(const std::vector<std::tuple<std::string, std::string, std::optional<json>>>& requests) {
    std::vector<Reply> replies(requests.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto& [method, path, body] = requests[i];
        replies[i] = call(method, path, body);
      });
    }
    for (auto& thread : threads) thread.join();
    return replies;
  }

  DockerSocketStandIn docker_{dir_ / "docker.sock"};
  std::string id_;
};

struct MemoryCase {
  const char* name;
  int parallel;
  const char* method;
  std::string path;  // below /api/instances/<id>/ unless it starts with '/'
  bool anonymous;
  long bound_kib;  // what the requests together may add to the peak
  std::function<void(const Reply&)> check;
};

TEST_F(HostileFolderTest, NoRouteRunsTheFolderOnTheHostBalloonsMemoryOrFillsTheDisk) {
  const stdfs::path server = server_dir(id_);
  const std::string base = "/api/instances/" + id_ + "/";

  // Engines: every route that would start one is refused before anything runs.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"world-map/session/ensure", json{{"seed", "42"}}},
           {"preview-seed", json{{"seed", "42"}}},
           {"pregenerate", json{{"seed", "42"}}}}) {
    SCOPED_TRACE(path);
    const auto reply = call("POST", base + path, body);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.text, kEngineRefusal);
  }
  state_.engine_workers->shutdown();
  EXPECT_TRUE(recorded_args(server).empty()) << "a host process ran the folder's jar";

  // Memory: the planted lines and entries cost of the order of the file, not
  // a parsed tree per request.
  const std::vector<MemoryCase> memory_cases = {
      {"status_anonymous_16", 16, "GET", "/" + id_ + "/status", true, 128 * kKiBPerMiB,
       [](const Reply& reply) {
         EXPECT_EQ(reply.status, 200) << reply.text;
         EXPECT_EQ(reply.body.value("max", -1), 20) << reply.text;
       }},
      {"server_properties_admin", 1, "GET", "server-properties", false, 64 * kKiBPerMiB,
       [](const Reply& reply) { EXPECT_EQ(reply.status, 200) << reply.text.substr(0, 200); }},
      {"whitelist_4", 4, "GET", "players/whitelist", false, 160 * kKiBPerMiB,
       // Past the entries a real list holds, the list shows no entries and says why.
       [](const Reply& reply) {
         EXPECT_EQ(reply.text,
                   R"({"error":"Could not read whitelist.json: it holds more than 50000 entries","players":[]})")
             << reply.status;
       }},
  };
  for (const auto& c : memory_cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.starts_with('/') ? c.path : base + c.path;
    reset_resident_peak();
    const long before = resident_kib("VmRSS:");
    const auto replies = at_once(c.parallel, c.method, path, c.anonymous);
    const long growth = resident_kib("VmHWM:") - before;
    for (const auto& reply : replies) c.check(reply);
    EXPECT_LT(growth, c.bound_kib) << "KiB added to the peak";
  }

  // Disk: a clone and a restore keep the giant's holes, and the FIFO stops neither.
  const auto cloned = call("POST", base + "clone", json{{"name", "Twin"}});
  ASSERT_EQ(cloned.status, 201) << cloned.text;
  const stdfs::path twin = dir_ / "data/instances" / cloned.body.value("id", "");
  EXPECT_EQ(stdfs::file_size(twin / "server/libraries/big.jar"), kSparseBytes);
  EXPECT_LT(disk_use(twin), kCopyDiskBound);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(twin / "server/world/level.dat")));

  const auto backup = call("POST", base + "backups");
  ASSERT_EQ(backup.status, 201) << backup.text;
  ASSERT_EQ(backup.body.value("status", ""), "completed") << backup.text;
  stdfs::remove(server / "libraries/big.jar");
  const auto restored = call("POST", base + "backups/" + backup.body.value("id", "") + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(stdfs::file_size(server / "libraries/big.jar"), kSparseBytes);
  EXPECT_LT(disk_use(server), kCopyDiskBound);
}

constexpr std::string_view kInstanceBusy = "Another change to this instance is still in progress; try again in a moment.";

// Offline bans and a pardon rewrite a ban list just under its limits at the
// cost of the file, not of its entries as trees; bans made at once take turns,
// so none is lost.
TEST_F(HostileFolderTest, OfflineBansOfAPlantedListCostTheFileAndAreAllKept) {
  const stdfs::path server = server_dir(id_);
  const std::string base = "/api/instances/" + id_ + "/players/bans";
  const std::string planted = planted_ban_list();
  write_text(server / "banned-players.json", planted);
  ASSERT_LT(stdfs::file_size(server / "banned-players.json"), 16ULL << 20);
  std::string cache = "[";
  using Requests = std::vector<std::tuple<std::string, std::string, std::optional<json>>>;
  Requests bans;  // made at once
  for (int i = 0; i < 4; ++i) {
    cache += fmt::format(R"({}{{"name":"Banned{}","uuid":"uuid-{}"}})", i == 0 ? "" : ",", i, i);
    bans.emplace_back("POST", base, json{{"name", fmt::format("Banned{}", i)}, {"reason", "planted"}});
  }
  write_text(server / "usercache.json", cache + "]");

  const auto edit = [this](const Requests& requests) {
    reset_resident_peak();
    const long before = resident_kib("VmRSS:");
    const auto replies = all_at_once(requests);
    EXPECT_LT(resident_kib("VmHWM:") - before, kBanListEditBoundKiB) << "KiB added to the peak";
    return replies;
  };
  const auto pardoned = edit(Requests{{"DELETE", base + "/P25000", std::nullopt}});
  EXPECT_EQ(pardoned[0].text, R"({"offline":true,"ok":true,"removed":true})") << pardoned[0].status;
  const auto replies = edit(bans);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = replies[i];
    // On a busy machine a ban can wait past the instance's guard for the
    // ones before it, and is refused as busy, never applied: the caller asks again.
    if (reply.status == 409 && reply.text == kInstanceBusy) {
      const auto& [method, path, body] = bans[i];
      reply = call(method, path, body);
    }
    EXPECT_EQ(reply.text, R"({"offline":true,"ok":true})") << reply.status;
  }

  // The other entries keep their bytes and order; the bans follow them.
  std::string kept = planted;
  const auto pardoned_at = kept.find(R"(,{"uuid":"00000000-0000-3000-8000-000000025000")");
  ASSERT_NE(pardoned_at, std::string::npos);
  kept.erase(pardoned_at, kept.find(",{", pardoned_at + 1) - pardoned_at);
  kept.pop_back();  // the closing bracket
  const std::string banned = read_file(server / "banned-players.json");
  EXPECT_TRUE(banned.starts_with(kept));
  const auto count = [&banned](std::string_view name) {
    std::size_t found = 0;
    for (auto at = banned.find(name); at != std::string::npos; at = banned.find(name, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count(R"("name":")"), static_cast<std::size_t>(kPlantedBans + 4 - 1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(fmt::format(R"("name":"Banned{}")", i)), 1u) << i;
}

}  // namespace
}  // namespace dravik::tests
