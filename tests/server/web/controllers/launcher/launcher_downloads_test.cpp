// The jars and packs a launcher downloads: only what the manifest offers
// players, from the instance the request names.
#include <gtest/gtest.h>

#include <fstream>

#include "server/web/controllers/launcher/launcher_downloads.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

// Each entry sets up one reason to serve or refuse: the side, the enabled flag, a link, a folder
// in place of a file, a name with a prefix, and a pack listed without a file.
constexpr std::string_view kOfferedManifest = R"({"schemaVersion": 1, "minecraftVersion": "1.20.1",
  "mods": [
    {"filename": "both.jar", "side": "both"},
    {"filename": "client.jar", "side": "client"},
    {"filename": "server.jar", "side": "server"},
    {"filename": "off.jar", "side": "both", "enabled": false},
    {"filename": "linked.jar", "side": "both"},
    {"filename": "folder.jar", "side": "both"},
    {"filename": "file_CON.jar", "side": "both"}],
  "shaderpacks": [{"filename": "shade.zip"}],
  "resourcepacks": [{"filename": "Faithful_Pack.zip"}, {"filename": "missing.zip"}]})";

// Larger than one send, so a body cut short would show.
std::string jar_bytes(char fill) { return std::string(300 * 1024, fill) + "end"; }

class LauncherDownloadsTest : public LauncherAppFixture {
 protected:
  // Writes the files the manifest offers next to ones it does not, so that a 404 for server.jar or
  // unlisted.jar comes from the manifest and not from a missing file.
  void SetUp() override {
    start_signed_in();
    if (HasFatalFailure()) return;
    id_ = create_instance("Modded");
    const std::string folder = "data/instances/" + id_ + "/";
    dir_.write(folder + "bom.json", kOfferedManifest);
    dir_.write(folder + "mods/both.jar", jar_bytes('b'));
    dir_.write(folder + "mods/client.jar", "client");
    dir_.write(folder + "mods/server.jar", "server only");
    dir_.write(folder + "mods/unlisted.jar", "not offered");
    // The disabled mod lies under its suffixed name only. Both off.jar and off.jar.disabled are
    // requested below, and neither may be served.
    dir_.write(folder + "mods/off.jar.disabled", "disabled");
    dir_.write(folder + "mods/file_CON.jar", "device");
    dir_.write(folder + "shaderpacks/shade.zip", "shader");
    dir_.write(folder + "shaderpacks/unlisted.zip", "not offered");
    dir_.write(folder + "resourcepacks/Faithful_Pack.zip", "faithful");
    dir_.write("outside/secret.jar", "outside secret");
    // Offered to both sides, so the manifest alone would let it through; the link out of the
    // instance is what makes it a 404.
    fs::create_symlink(dir_ / "outside/secret.jar", dir_ / folder / "mods/linked.jar");
    fs::create_directories(dir_ / folder / "mods/folder.jar");
  }

  std::string id_;
};

// Names are matched loosely but served as listed: "both" finds both.jar, "shade.jar" finds
// shade.zip, "Faithful Pack" finds Faithful_Pack.zip and "CON.jar" finds file_CON.jar. Every
// refusal of a mod reads the same whatever its cause, so a reply does not tell a server-only jar
// from one that does not exist. An encoded "../" is decoded into the name and simply matches
// nothing, while a plain extra segment matches no route.
TEST_F(LauncherDownloadsTest, OnlyWhatPlayersAreOfferedIsServed) {
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string name;  // the offered name, for a 200
  } cases[] = {
      {"/files/mods/both.jar", 200, jar_bytes('b'), "both.jar"},
      {"/files/mods/both", 200, jar_bytes('b'), "both.jar"},
      {"/" + id_ + "/files/mods/both.jar", 200, jar_bytes('b'), "both.jar"},
      {"/files/mods/client.jar", 200, "client", "client.jar"},
      {"/files/mods/CON.jar", 200, "device", "file_CON.jar"},
      {"/files/mods/server.jar", 404, "Mod not found: server.jar", ""},
      {"/" + id_ + "/files/mods/server.jar", 404, "Mod not found: server.jar", ""},
      {"/files/mods/unlisted.jar", 404, "Mod not found: unlisted.jar", ""},
      {"/files/mods/off.jar", 404, "Mod not found: off.jar", ""},
      {"/files/mods/off.jar.disabled", 404, "Mod not found: off.jar.disabled", ""},
      {"/files/mods/linked.jar", 404, "Mod not found: linked.jar", ""},
      {"/files/mods/folder.jar", 404, "Mod not found: folder.jar", ""},
      {"/files/mods/..%2F..%2Fbom.json", 404, "Mod not found: ../../bom.json", ""},
      {"/files/shaderpacks/shade.zip", 200, "shader", "shade.zip"},
      {"/files/shaderpacks/shade", 200, "shader", "shade.zip"},
      {"/" + id_ + "/files/shaderpacks/shade.jar", 200, "shader", "shade.zip"},
      {"/files/resourcepacks/Faithful%20Pack", 200, "faithful", "Faithful_Pack.zip"},
      {"/files/shaderpacks/unlisted.zip", 404, "Pack not found", ""},
      {"/files/resourcepacks/shade.zip", 404, "Pack not found", ""},
      {"/files/resourcepacks/missing.zip", 404, "Pack not found", ""},
      {"/files/mods/a/b", 404, "Not found", ""},
      {"/files/shaderpacks/a/b", 404, "Not found", ""},
  };
  for (const auto& c : cases) {
    const auto reply = launcher_get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    // The headers below describe a download, so they are checked for successful replies only.
    if (c.status != 200) continue;
    // Searched for anywhere in the path, because some cases put the instance id in front.
    const bool mod = c.path.find("/files/mods/") != std::string::npos;
    EXPECT_EQ(reply.header("content-type"), mod ? "application/java-archive" : "application/zip") << c.path;
    // For jar_bytes this is 300 * 1024 + 3 = 307203 bytes, so a wrong length shows even where the
    // body compared equal.
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size())) << c.path;
    // Only the start is compared, which leaves room for further parameters after the quoted name.
    EXPECT_TRUE(reply.header("content-disposition").starts_with(fmt::format("attachment; filename=\"{}\"", c.name)))
        << c.path << ": " << reply.header("content-disposition");
  }
}

// Both instances offer a both.jar with different bytes, so the body alone tells which one
// answered.
TEST_F(LauncherDownloadsTest, TheInstanceComesFromTheHostOrTheSegment) {
  const std::string other = create_instance("Other");
  const std::string folder = "data/instances/" + other + "/";
  // The entry has no side and is still served, so a missing side counts as offered to players.
  dir_.write(folder + "bom.json", R"({"schemaVersion": 1, "minecraftVersion": "1.20.1", "mods": [{"filename": "both.jar"}]})");
  dir_.write(folder + "mods/both.jar", "the other's");
  // The port is read back from the instance rather than fixed here, since create_instance chose
  // it.
  const auto port = state_.instances->get_instance(other)->internal_mc_port;

  // The host name matches neither instance, so the port in the Host header has to decide. The next
  // two requests choose by the leading segment instead, once by port and once by id.
  EXPECT_EQ(send("GET", "/files/mods/both.jar", fmt::format("play.example:{}", port)).body, "the other's");
  EXPECT_EQ(launcher_get(fmt::format("/{}/files/mods/both.jar", port)).body, "the other's");
  EXPECT_EQ(launcher_get("/" + other + "/files/mods/both.jar").body, "the other's");
  // No Host header and no match: the active instance.
  const auto active = state_.instances->active_instance_id();
  // Dereferenced on the next line, so the test must stop here if no instance is active.
  ASSERT_TRUE(active);
  // Takes whichever instance is active, so the test does not rely on creation order deciding it.
  const std::string expected = *active == other ? "the other's" : jar_bytes('b');
  EXPECT_EQ(send("GET", "/files/mods/both.jar", std::nullopt).body, expected);
  EXPECT_EQ(launcher_get("/nomatch/files/mods/both.jar").body, expected);
}

// A jar lying in the mods folder is not enough: without a manifest nothing is offered. The last
// check makes sure that a download request, being a read, does not create bom.json as a side
// effect.
TEST_F(LauncherDownloadsTest, AnInstanceWithoutAManifestOffersNothingAndGetsNone) {
  const std::string bare = create_instance("Bare");
  const fs::path folder = dir_ / "data/instances" / bare;
  dir_.write("data/instances/" + bare + "/mods/both.jar", "unlisted");
  const auto reply = launcher_get("/" + bare + "/files/mods/both.jar");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Mod not found: both.jar");
  EXPECT_FALSE(fs::exists(folder / "bom.json"));
}

TEST_F(LauncherDownloadsTest, AModsFolderLinkedOutsideIsNotFollowed) {
  const fs::path mods = dir_ / "data/instances" / id_ / "mods";
  // The folder and its real both.jar are removed so that the link can take the name; the only
  // both.jar left to find is the one outside.
  fs::remove_all(mods);
  dir_.write("elsewhere/both.jar", "outside secret");
  fs::create_symlink(dir_ / "elsewhere", mods);
  const auto reply = launcher_get("/" + id_ + "/files/mods/both.jar");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Mod not found: both.jar");
}

// Without any instance the legacy server's folders and manifest are used.
class LegacyDownloadsTest : public LauncherAppFixture {
 protected:
  // No instance is created here, which is what makes the routes fall back to the data directory.
  void SetUp() override {
    start_signed_in();
    if (HasFatalFailure()) return;
    // Truncation replaces any manifest already there, so the offers are exactly these three
    // entries.
    std::ofstream(dir_ / "data/bom.json", std::ios::trunc)
        << R"({"schemaVersion": 1, "minecraftVersion": "1.20.1", "mods": [{"filename": "legacy.jar"}, {"filename": "hidden.jar", "side": "server"}],
              "resourcepacks": [{"filename": "old.zip"}]})";
    dir_.write("data/mods/legacy.jar", "legacy jar");
    dir_.write("data/mods/hidden.jar", "server only");
    dir_.write("data/resourcepacks/old.zip", "old pack");
  }
};

TEST_F(LegacyDownloadsTest, ServesTheDataDirectoryFolders) {
  ASSERT_TRUE(state_.instances->list_instances().empty());
  EXPECT_EQ(launcher_get("/files/mods/legacy.jar").body, "legacy jar");
  // With no instances the port segment can match none, and the request still ends at the legacy
  // folders.
  EXPECT_EQ(launcher_get("/25565/files/mods/legacy.jar").body, "legacy jar");
  EXPECT_EQ(launcher_get("/files/resourcepacks/old.zip").body, "old pack");
  EXPECT_EQ(launcher_get("/files/mods/hidden.jar").status, 404);
}

// Calls the two open functions with a state that has no config or instance store. They must answer
// with the ordinary 404 errors instead of reaching through an absent store, and an empty pack name
// gets the same message as an unknown one.
TEST(LauncherDownloadsUnit, AStateWithoutStoresServesNothing) {
  const server::AppState empty;
  auto mod = server::web::controllers::launcher::open_mod_download(empty, "x.jar", std::nullopt);
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error().status(), 404u);
  EXPECT_EQ(mod.error().message(), "Mod not found: x.jar");
  auto pack = server::web::controllers::launcher::open_pack_download(empty, "", server::services::PackKind::shaderpacks,
                                                                     std::nullopt);
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().message(), "Pack not found");
}

}  // namespace
}  // namespace dravik::tests
