/*
 * Checks the manifest that launchers download: which mods it lists, that OpenSSL accepts its
 * signature, and that it follows every tested change. The fixture writes a manifest to the
 * instance's bom.json, served() fetches and parses it over HTTP, and store() reaches the same
 * manifest inside the process so that tests can change it. The server keeps an answered copy in
 * memory, so the tests that look for stale answers request first, then change something, then
 * request again. Object storage is configured through environment variables, which the whole
 * process shares.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_signature.hpp"
#include "core/text/hex.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/manifest/served_bom.hpp"
#include "tests/fixtures/sample_images.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"
#include "tests/server/web/controllers/openssl_bom_check.hpp"

namespace dravik::tests {
namespace {

constexpr std::string_view kManifest = R"({"schemaVersion": 1, "minecraftVersion": "1.20.1", "mods": [
  {"filename": "both.jar", "side": "both"},
  {"filename": "client.jar", "side": "client", "downloadUrl": "https://cdn.modrinth.com/c.jar"},
  {"filename": "server.jar", "side": "server"},
  {"filename": "stored.jar", "side": "client", "downloadUrl": "https://cdn.dravik.invalid/objects/s.jar"}]})";

class LauncherBomTest : public LauncherAppFixture {
 protected:
  void SetUp() override {
    ::setenv("R2_ACCESS_KEY_ID", "k", 1);
    ::setenv("R2_SECRET_ACCESS_KEY", "s", 1);
    ::setenv("R2_PUBLIC_CDN_DOMAIN", "cdn.example.com", 1);
    // The storage variables are set by now, so the application sees them from its start.
    start_signed_in();
    if (HasFatalFailure()) return;
    id_ = create_instance("Modded");
    rewrite(kManifest);
  }
  void TearDown() override {
    ::unsetenv("R2_ACCESS_KEY_ID");
    ::unsetenv("R2_SECRET_ACCESS_KEY");
    ::unsetenv("R2_PUBLIC_CDN_DOMAIN");
    // The variables are cleared first, since they would otherwise stay set for later tests in the
    // same process.
    LauncherAppFixture::TearDown();
  }

  std::filesystem::path bom_file() const { return dir_ / "data/instances" / id_ / "bom.json"; }
  std::shared_ptr<server::services::BomStore> store() {
    return server::services::instance_bom_store(*state_.bom_stores, *state_.instances, id_);
  }
  // Another instance whose manifest differs from the first in one mod's name.
  std::string second_instance() {
    const std::string other = create_instance("Other");
    std::string theirs(kManifest);
    // The new name is also eight characters long, so the two files differ in content but not in
    // size.
    theirs.replace(theirs.find("both.jar"), 8, "odd1.jar");
    std::ofstream(dir_ / "data/instances" / other / "bom.json", std::ios::trunc) << theirs;
    return other;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next request.
  void rewrite(std::string_view text) { std::ofstream(bom_file(), std::ios::trunc) << text; }

  std::vector<std::string> served_files(const core::export_::BillOfMaterials& bom) {
    std::vector<std::string> names;
    for (const auto& mod : bom.mods) names.push_back(mod.filename);
    return names;
  }

  bool openssl_verifies(const core::export_::BillOfMaterials& bom) { return tests::openssl_verifies(bom, dir_); }

  // Its checks do not stop the test: a reply that cannot be parsed records a failure and gives
  // back an empty manifest.
  core::export_::BillOfMaterials served(std::string_view path) {
    const auto reply = launcher_get(path);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    auto bom = core::export_::parse_bom_json(reply.body);
    EXPECT_TRUE(bom) << reply.body;
    return bom ? *bom : core::export_::BillOfMaterials{};
  }

  std::string id_;
};

TEST_F(LauncherBomTest, ServedWithoutServerRowsAndSignedByTheServer) {
  const auto bom = served("/" + id_ + "/bom");
  EXPECT_EQ(served_files(bom), (std::vector<std::string>{"both.jar", "client.jar", "stored.jar"}));
  EXPECT_EQ(bom.server_public_key, state_.signing_key->public_key_hex());
  EXPECT_TRUE(openssl_verifies(bom));
  auto tampered = bom;
  // The signature stays as it was while a signed field changes, which shows that the check really
  // covers the mod rows.
  tampered.mods[0].filename = "other.jar";
  EXPECT_FALSE(openssl_verifies(tampered));
  // The file keeps every row.
  EXPECT_NE(read_file(bom_file()).find("server.jar"), std::string::npos);

  // Host resolution: the instance's id as host name; the active instance for an unknown host.
  EXPECT_EQ(served_files(served("/bom")), served_files(bom));
  // The port after the id is arbitrary and differs from the one connected to; only the name before
  // it selects the instance.
  const auto by_host = send("GET", "/bom", id_ + ":1");
  EXPECT_EQ(by_host.status, 200);
}

TEST_F(LauncherBomTest, RepeatedRequestsAreIdenticalAndFollowTheFile) {
  const std::string path = "/" + id_ + "/bom";
  const auto first = launcher_get(path);
  const auto second = launcher_get(path);
  ASSERT_EQ(first.status, 200);
  // Whole bodies are compared, signature included, so a repeat has to match byte for byte.
  EXPECT_EQ(first.body, second.body);

  std::string changed(kManifest);
  // Both names have eight characters, so the file keeps its size and a size comparison alone would
  // miss this edit.
  changed.replace(changed.find("both.jar"), 8, "more.jar");
  rewrite(changed);
  const auto after = served(path);
  EXPECT_EQ(served_files(after), (std::vector<std::string>{"more.jar", "client.jar", "stored.jar"}));
  EXPECT_TRUE(openssl_verifies(after));
}

TEST_F(LauncherBomTest, ObjectStorageAddressesNeedAUsableCdnDomain) {
  const std::string path = "/" + id_ + "/bom";
  EXPECT_EQ(served(path).mods[2].download_url, "https://cdn.dravik.invalid/objects/s.jar");
  // A domain that is only a scheme and a slash is no domain: the served copy changes at once.
  ::setenv("R2_PUBLIC_CDN_DOMAIN", "https:///", 1);
  const auto bom = served(path);
  EXPECT_FALSE(bom.mods[2].download_url);
  // An address outside object storage does not depend on the CDN domain and stays.
  EXPECT_EQ(bom.mods[1].download_url, "https://cdn.modrinth.com/c.jar");
  // Dropping an address changes signed content, so the altered copy needs a signature of its own.
  EXPECT_TRUE(openssl_verifies(bom));
}

// Whatever changes what a launcher must get shows on the very next request,
// though the same manifest was answered from the kept copy just before.
TEST_F(LauncherBomTest, EveryChangeShowsOnTheNextRequest) {
  using Bom = core::export_::BillOfMaterials;
  // Each case pairs a change with a test for its effect. That test must fail before the change and
  // pass after it, so a condition that was true all along is caught.
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<bool(const Bom&)> shows;
  } cases[] = {
      {"mod added",
       [this] {
         // No side is set on the new entry, yet it must reach launchers: three served rows plus
         // this one make four, with the new one last.
         core::export_::ModEntry added;
         added.filename = "added.jar";
         ASSERT_TRUE(server::services::upsert_mod_entries(*store(), added));
       },
       [](const Bom& bom) { return bom.mods.size() == 4 && bom.mods.back().filename == "added.jar"; }},
      {"mod removed", [this] { ASSERT_TRUE(server::services::remove_mod_entry(*store(), "both.jar").value()); },
       [](const Bom& bom) { return bom.mods.size() == 2 && bom.mods[0].filename == "client.jar"; }},
      {"config sync toggled",
       [this] {
         // The same file has three spellings: on disk below server/config, in the request as
         // config/probe.toml, and in the manifest as just probe.toml.
         dir_.write("data/instances/" + id_ + "/server/config/probe.toml", "a = 1");
         const auto reply = call("POST", "/api/instances/" + id_ + "/files/sync-toggle",
                                 nlohmann::json{{"path", "config/probe.toml"}});
         ASSERT_EQ(reply.status, 200) << reply.text;
       },
       [](const Bom& bom) { return bom.configs.size() == 1 && bom.configs[0].path == "probe.toml"; }},
      {"branding icon uploaded",
       [this] {
         const auto reply =
             admin_multipart("POST", "/api/instances/" + id_ + "/branding/icon", {{"file", sample_png(64, 64)}});
         ASSERT_EQ(reply.status, 200) << reply.body;
       },
       [](const Bom& bom) { return bom.branding && bom.branding->icon_sha1; }},
      {"instance renamed",
       [this] {
         const auto reply = call("PATCH", "/api/instances/" + id_, nlohmann::json{{"name", "Renamed"}});
         ASSERT_EQ(reply.status, 200) << reply.text;
       },
       [](const Bom& bom) { return bom.server_title == "Renamed"; }},
      {"object storage turned off", [] { ::unsetenv("R2_ACCESS_KEY_ID"); },
       [](const Bom& bom) { return !bom.mods[2].download_url; }},
      {"file edited by hand",
       [this] {
         std::string changed(kManifest);
         // Again a change of equal length, made behind the server's back, so no store call can
         // announce it.
         changed.replace(changed.find("1.20.1"), 6, "1.20.4");
         rewrite(changed);
       },
       [](const Bom& bom) { return bom.minecraft_version == "1.20.4"; }},
  };
  const std::string path = "/" + id_ + "/bom";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("R2_ACCESS_KEY_ID", "k", 1);
    // Undoes the previous case's edits to the file, just as the line above brings back the key
    // that the storage case removes.
    rewrite(kManifest);
    // The first answer signs the unsigned file (a save), so only the second is kept.
    for (int warm = 0; warm < 2; ++warm) ASSERT_EQ(launcher_get(path).status, 200);
    // Proves that a kept copy exists before the change. Otherwise the case could pass simply
    // because every answer was built afresh.
    ASSERT_NE(server::services::kept_served_bom(*store()), nullptr);
    EXPECT_FALSE(c.shows(served(path)));
    c.change();
    // The assertions inside a change only leave its lambda, so the loop has to stop here when one
    // has failed.
    if (HasFatalFailure()) return;
    const auto after = served(path);
    EXPECT_TRUE(c.shows(after));
    EXPECT_TRUE(openssl_verifies(after));
  }
}

// Two instances answered in turn, by path and by host: each gets its own
// manifest, and a change to one leaves the other's bytes as they were.
TEST_F(LauncherBomTest, TwoInstancesNeverSeeEachOthersManifest) {
  const std::string other = second_instance();
  const auto mine_first = launcher_get("/" + id_ + "/bom");
  const auto theirs_first = launcher_get("/" + other + "/bom");
  ASSERT_EQ(mine_first.status, 200);
  ASSERT_EQ(theirs_first.status, 200);
  EXPECT_NE(mine_first.body, theirs_first.body);
  // Alternating between the instances, by path and by host, would expose a kept copy that is
  // stored under the wrong instance.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(launcher_get("/" + other + "/bom").body, theirs_first.body);
    EXPECT_EQ(launcher_get("/" + id_ + "/bom").body, mine_first.body);
    EXPECT_EQ(send("GET", "/bom", other + ":1").body, theirs_first.body);
    EXPECT_EQ(send("GET", "/bom", id_ + ":1").body, mine_first.body);
  }
  EXPECT_EQ(served_files(served("/" + other + "/bom"))[0], "odd1.jar");

  // Changes the first instance only; the last check then compares the other's bytes with those
  // from before.
  ASSERT_TRUE(server::services::remove_mod_entry(*store(), "both.jar").value());
  EXPECT_EQ(served_files(served("/" + id_ + "/bom")), (std::vector<std::string>{"client.jar", "stored.jar"}));
  EXPECT_EQ(launcher_get("/" + other + "/bom").body, theirs_first.body);
}

// A deleted instance's kept manifest goes with it: the active instance answers.
TEST_F(LauncherBomTest, ADeletedInstanceIsNoLongerServed) {
  const std::string other = second_instance();
  // The first answer signs and saves the file, so it takes the second to leave a kept copy for the
  // deletion to remove.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(served_files(served("/" + other + "/bom"))[0], "odd1.jar");
  const auto deleted = call("DELETE", "/api/instances/" + other);
  ASSERT_EQ(deleted.status, 204) << deleted.text;
  // The id in the path now matches no instance, so the answer must list the same files as the
  // fixture's first one.
  EXPECT_EQ(served_files(served("/" + other + "/bom")), served_files(served("/" + id_ + "/bom")));
}

// Uses the base fixture directly, so no instance is created and no storage variables are set.
TEST_F(LauncherAppFixture, LegacyManifestWithoutInstances) {
  start_signed_in();
  const auto reply = launcher_get("/bom");
  ASSERT_EQ(reply.status, 200);
  // With no instances, "7" names nothing, and both paths must give the same bytes.
  EXPECT_EQ(reply.body, launcher_get("/7/bom").body);
}

}  // namespace
}  // namespace dravik::tests
