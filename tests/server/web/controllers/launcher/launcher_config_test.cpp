/*
 * Drives the launcher's config download route over HTTP against one instance whose manifest and
 * files are laid out in SetUp. A request path is first judged by its form, then looked up in the
 * manifest's configs list, then opened from the server's config folder or, failing that, from the
 * server folder itself. The cases separate these steps by their replies: 400 for a path or link
 * that breaks the rules, 404 for a file not listed or not there. The last test calls
 * open_synced_config directly, without an app or an instance.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/web/controllers/launcher/synced_config.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

class LauncherConfigTest : public LauncherAppFixture {
 protected:
  // The order matters: the app must be running before create_instance can return an id, and the
  // manifest and files are written under that id.
  void SetUp() override {
    start_signed_in();
    // A failed ASSERT inside start_signed_in leaves only that function, so the failure is checked
    // here before the app is used.
    if (HasFatalFailure()) return;
    id_ = create_instance("Configured");
    std::string configs;
    for (const char* path : {"dual.toml", "./only-server.json", "mods/deep.yml", "A.JSON", "x.json5", "linked.toml",
                             "missing.toml", "folder.toml"}) {
      // The comma goes before every entry except the first, so the list stays valid JSON. The sha1
      // and fileSize fit none of the files, and the 200 cases show that serving does not depend on
      // them.
      configs += fmt::format(R"({}{{"path": "{}", "sha1": "0", "fileSize": 0}})", configs.empty() ? "" : ",", path);
    }
    // The temporary stream is closed at the end of the statement, so the manifest is complete on
    // disk before any request.
    std::ofstream(dir_ / "data/instances" / id_ / "bom.json")
        << R"({"schemaVersion": 1, "minecraftVersion": "1.20.1", "configs": [)" << configs << "]}";
    const std::string server = "data/instances/" + id_ + "/server/";
    // dual.toml exists in both places with different text, so the reply body tells which copy was
    // chosen.
    dir_.write(server + "config/dual.toml", "from config");
    dir_.write(server + "dual.toml", "from server folder");
    dir_.write(server + "only-server.json", "{}");
    dir_.write(server + "config/mods/deep.yml", "deep: true");
    dir_.write(server + "A.JSON", "capitals");
    dir_.write(server + "x.json5", "{}");
    dir_.write(server + "server.properties", "rcon.password=secret\n");
    dir_.write("outside/linked.toml", "outside secret");
    // Listed and with a permitted extension, so only the link's target outside the server folder
    // can get it refused.
    fs::create_symlink(dir_ / "outside/linked.toml", server_dir(id_) / "linked.toml");
    fs::create_directories(server_dir(id_) / "folder.toml");
  }

  std::string id_;
};

// server.properties exists and has a permitted extension but is not listed, hence 404; mod.jar is
// not listed either but gets 400, so the extension is judged before the list. only-server.json is
// listed with a leading "./" and still found without it. A.JSON passes the extension rule in
// capitals, yet is typed as plain text.
TEST_F(LauncherConfigTest, ListedFilesFromConfigFirstThenTheServerFolder) {
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/files/configs/dual.toml", 200, "from config", "application/toml; charset=utf-8"},
      {"/" + id_ + "/files/configs/dual.toml", 200, "from config", "application/toml; charset=utf-8"},
      {"/files/configs/only-server.json", 200, "{}", "application/json; charset=utf-8"},
      {"/files/configs/mods/deep.yml", 200, "deep: true", "application/yaml; charset=utf-8"},
      {"/files/configs/A.JSON", 200, "capitals", "text/plain; charset=utf-8"},
      {"/files/configs/x.json5", 200, "{}", "application/json; charset=utf-8"},
      {"/files/configs/server.properties", 404, "Config file not found: server.properties", ""},
      {"/files/configs/missing.toml", 404, "Config file not found: missing.toml", ""},
      {"/files/configs/folder.toml", 404, "Config file not found: folder.toml", ""},
      {"/files/configs/mod.jar", 400,
       "Invalid config path: File extension not permitted for configuration sync. Allowed extensions: toml, json, "
       "json5, cfg, txt, csv, yaml, yml, properties, ini, snbt, conf, hocon",
       ""},
      {"/files/configs/linked.toml", 400, "Path traversal outside instance jail", ""},
  };
  for (const auto& c : cases) {
    const auto reply = launcher_get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(reply.header("content-type"), c.type) << c.path;
    }
  }
  // One folder down and two up ends above the start, so the path is refused although a dual.toml
  // is listed. Only the prefix is compared, as the rest of the message depends on how the path is
  // refused.
  const auto parent = launcher_get("/files/configs/a/../../dual.toml");
  EXPECT_EQ(parent.status, 400);
  EXPECT_TRUE(parent.body.starts_with("Invalid config path: ")) << parent.body;
}

TEST_F(LauncherConfigTest, AConfigFolderLinkedOutsideIsNotFollowed) {
  const fs::path config = server_dir(id_) / "config";
  // The real folder has to go first, since a link cannot be created under a name that is taken.
  fs::remove_all(config);
  dir_.write("elsewhere/dual.toml", "outside secret");
  fs::create_symlink(dir_ / "elsewhere", config);
  const auto reply = launcher_get("/files/configs/dual.toml");
  EXPECT_EQ(reply.status, 200);
  // The config folder normally wins, so this body shows that the linked copy was passed over and
  // the search went on, rather than failing the request.
  EXPECT_EQ(reply.body, "from server folder");
}

TEST(SyncedConfigTest, PathsOutsideTheRuleAreRefusedBeforeAnyFile) {
  const server::AppState empty;
  // An absolute path, a parent step, an empty path and a climb hidden behind "./" all get 400. The
  // state holds no stores, so the refusal cannot come from a manifest or a file.
  for (const char* path : {"/etc/passwd.toml", "../x.toml", "", "a/./../../b.toml"}) {
    auto opened = server::web::controllers::launcher::open_synced_config(empty, path, std::nullopt);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().status(), 400u) << path;
    EXPECT_TRUE(opened.error().message().starts_with("Invalid config path: ")) << path;
  }
}

}  // namespace
}  // namespace dravik::tests
