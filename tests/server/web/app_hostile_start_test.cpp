// Real starts (native driver, the fake game server) of a server folder that
// its game server has turned hostile: links planted where the start reads and
// writes, and a sparse giant in place of server.properties. Nothing outside
// the folder is read, written or removed, no secret lands in the folder, and
// the start and the launcher status refuse without memory growing with the
// file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/resident_memory.hpp"
#include "tests/server/web/hostile_paths_fixture.hpp"

namespace dravik::tests {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSecretMarker = "MARKER-jwt-secret-3f9c";
constexpr std::uintmax_t kGiantBytes = 64ULL << 20;
// Far below the giant: what a start and a status may add to the peak.
constexpr long kMemoryBoundKiB = 16 * 1024;
constexpr std::uintmax_t kLargestScanned = 8ULL << 20;
constexpr std::string_view kRefusalTail = "; the start was refused and nothing was read or written through it.";

struct PlantCase {
  const char* name;
  // Plants in the server folder; the sentinel folder lies beside the data folder.
  std::function<void(const stdfs::path& server, const stdfs::path& sentinel)> plant;
  std::string refusal;  // the start's 409 text; empty: the start goes through
  bool status_unreadable = false;
};

class HostileStartTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  stdfs::path sentinel() const { return dir_ / "sentinel"; }

  // Bytes of every regular file directly in the data folder but the logs the
  // panel appends to.
  std::map<std::string, std::string> data_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::directory_iterator(dir_ / "data")) {
      if (!entry.is_regular_file() || entry.path().extension() == ".log") continue;
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }

  // Every regular file below the server folder holding the marker; no link followed.
  std::vector<std::string> files_with_marker(const stdfs::path& server) const {
    std::vector<std::string> found;
    for (auto it = stdfs::recursive_directory_iterator(server); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file() || it->file_size() > kLargestScanned) continue;
      if (read_file(it->path()).find(kSecretMarker) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
  }
};

TEST_F(HostileStartTest, PlantedLinksAndASparseGiantNeverReachOutsideTheServerFolder) {
  hostile::write_bytes(sentinel() / "users.json", "sentinel users");
  hostile::write_bytes(sentinel() / "notes.txt", "sentinel notes");
  hostile::write_bytes(sentinel() / "eula.txt", "eula=true\n");
  hostile::write_bytes(sentinel() / "secret.key", fmt::format("motd={}\nmax-players=77\n", kSecretMarker));
  const std::string sentinel_before = hostile::tree_digest(sentinel());

  const std::vector<PlantCase> cases = {
      {"mods_to_a_sentinel_folder",
       [](const stdfs::path& server, const stdfs::path& outside) { stdfs::create_directory_symlink(outside, server / "mods"); },
       ""},
      {"mods_up_to_the_data_folder",
       [](const stdfs::path& server, const stdfs::path&) { stdfs::create_directory_symlink("../../..", server / "mods"); },
       ""},
      {"properties_to_a_secret",
       [](const stdfs::path& server, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "secret.key", server / "server.properties");
       },
       "server.properties in the server folder is a link, not a file" + std::string(kRefusalTail), true},
      {"eula_to_an_accepting_file",
       [](const stdfs::path& server, const stdfs::path& outside) {
         stdfs::remove(server / "eula.txt");
         stdfs::create_symlink(outside / "eula.txt", server / "eula.txt");
       },
       "eula.txt in the server folder is a link, not a file" + std::string(kRefusalTail)},
      {"properties_sparse_giant",
       [](const stdfs::path& server, const stdfs::path&) {
         hostile::write_bytes(server / "server.properties", "max-players=5\n");
         stdfs::resize_file(server / "server.properties", kGiantBytes);
       },
       "server.properties in the server folder is larger than 4096 KiB" + std::string(kRefusalTail), true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create_instance(c.name);
    place_server(id);
    ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
    const stdfs::path server = server_dir(id);
    stdfs::remove(server / "server.properties");
    c.plant(server, sentinel());
    const auto data_before = data_files();

    reset_resident_peak();
    const long rss_before = resident_kib("VmRSS:");
    auto started = call("POST", "/api/instances/" + id + "/start");
    auto status = call("GET", "/" + id + "/status");
    const long peak_growth = resident_kib("VmHWM:") - rss_before;

    if (c.refusal.empty()) {
      EXPECT_EQ(started.status, 200) << started.text;
      EXPECT_EQ(stdfs::symlink_status(server / "mods").type(), stdfs::file_type::directory)
          << "the link was replaced by a real folder";
      EXPECT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200);
    } else {
      EXPECT_EQ(started.status, 409);
      EXPECT_EQ(started.text, c.refusal);
    }
    EXPECT_EQ(status.status, 200) << status.text;
    if (c.status_unreadable) {
      EXPECT_EQ(status.body.value("max", -1), 0) << status.text;
    }
    EXPECT_EQ(status.text.find(kSecretMarker), std::string::npos);
    EXPECT_LT(peak_growth, kMemoryBoundKiB) << "KiB added to the peak by the start and the status";

    EXPECT_EQ(hostile::digest_difference(sentinel_before, hostile::tree_digest(sentinel())), "");
    EXPECT_EQ(data_files(), data_before);
    EXPECT_EQ(files_with_marker(server), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace dravik::tests
