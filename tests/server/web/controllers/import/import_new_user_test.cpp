// A new user's first import, over the API only: a Fabric server folder with
// its world and mods zipped as people zip folders, analysed, committed, the
// EULA accepted, started on the fake game server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/server/web/controllers/console/console_socket_client.hpp"
#include "tests/server/web/controllers/import/import_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a shell command in `folder`; false when it fails.
bool run_in(const fs::path& folder, const std::string& command) {
  const std::string line = fmt::format("cd '{}' && timeout 60 {} >/dev/null 2>&1", folder.string(), command);
  return std::system(line.c_str()) == 0;
}

class ImportNewUserTest : public ImportAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }
};

TEST_F(ImportNewUserTest, ANewUserImportsAFabricServerAndStartsIt) {
  // The user's server folder, zipped whole: the archive holds one folder.
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  ASSERT_TRUE(run_in(home, fmt::format("python3 -m zipfile -e '{}' 'Fabric Friends'",
                                       server_archive("fabric.zip").string())));
  ASSERT_TRUE(fs::is_directory(home / "Fabric Friends/world"));
  ASSERT_TRUE(run_in(home, "python3 -m zipfile -c server.zip 'Fabric Friends'"));

  const auto analysed = analyze(home / "server.zip");
  ASSERT_EQ(analysed.status, 200) << analysed.body;
  const auto analysis = analysed.json();
  EXPECT_EQ(analysis.value("detectedLoader", ""), "fabric");
  EXPECT_EQ(analysis.value("minecraftVersion", ""), "1.21.1");
  EXPECT_EQ(analysis.at("world").value("folderName", ""), "world");
  ASSERT_EQ(analysis.at("mods").size(), 3U) << analysed.body;

  const auto committed = commit(json{{"importId", analysis.value("importId", "")},
                                     {"name", analysis.value("suggestedName", "")}});
  ASSERT_EQ(committed.status, 201) << committed.body;
  const std::string id = committed.json().value("id", "");
  EXPECT_EQ(committed.json().at("warnings"), json::array());

  // This build installs nothing: the loader's jar is the fake server's.
  std::ofstream(server_dir(id) / "server.jar") << "";
  use_free_port(id);
  const auto refused = call("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(refused.status, 409) << "the EULA comes first: " << refused.text;
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  const auto started = call("POST", "/api/instances/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.text;
  (void)wait_for_view(id, [](const json& v) { return v.value("booted", false); });

  // The console's history shows the world the server opened.
  ConsoleClient console(server_->port(), "/api/instances/" + id + "/console");
  console.send("AUTH " + token_);
  bool preparing = false;
  while (auto frame = console.next()) {
    if ((preparing = frame->find("Preparing level \"world\"") != std::string::npos)) break;
  }
  EXPECT_TRUE(preparing) << "the console never showed the world being prepared";
  EXPECT_TRUE(fs::is_regular_file(server_dir(id) / "world/level.dat"));

  std::vector<std::string> rows = row_names(id);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"chatmod.jar", "lithium.jar", "plain.jar"}));
  EXPECT_TRUE(manifest_verifies(id));
  EXPECT_TRUE(staged().empty());
  EXPECT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200);
}

}  // namespace
}  // namespace dravik::tests
