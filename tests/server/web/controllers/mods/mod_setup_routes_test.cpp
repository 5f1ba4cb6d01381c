/*
 * Drives the HTTP routes that export, import, snapshot and restore an instance's mod manifest, and
 * compares the replies with the files left on disk. A test builds manifests with the small row
 * helpers, writes them as bom.json into an instance folder, sends requests through the fixture and
 * then reads the manifest and snapshots back. Routes come in two forms, one with the instance id
 * in the path and one where the port in the Host header picks the instance. The fixture installs
 * manifest stores whose writes a test can make fail through a shared flag. Manifests the server
 * writes are mostly read back through a signature check.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "core/export/share_code.hpp"
#include "core/export/snapshots.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"
#include "tests/server/web/controllers/openssl_bom_check.hpp"

namespace dravik::tests {
namespace {

namespace stdfs = std::filesystem;
using core::export_::BillOfMaterials;
using core::export_::ModEntry;
using nlohmann::json;

// Only the file name is required, and an omitted slug, origin or id stays nullopt. Tests that need
// a version, side, enabled flag or download URL set it on the finished row.
ModEntry mod(std::string filename, std::optional<std::string> slug = std::nullopt,
             std::optional<std::string> origin = std::nullopt, std::optional<std::string> id = std::nullopt) {
  ModEntry row;
  row.filename = std::move(filename);
  row.slug = std::move(slug);
  row.origin = std::move(origin);
  row.id = std::move(id);
  return row;
}

std::vector<std::string> names_of(const std::vector<ModEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.filename);
  return names;
}

// Reads rows from a JSON reply instead of a parsed manifest. A row object without "filename"
// yields an empty string, so the list comparison shows a mismatch at that position rather than
// throwing.
std::vector<std::string> names_of(const json& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.value("filename", ""));
  return names;
}

core::export_::PackEntry pack(std::string filename, std::optional<std::string> url = std::nullopt) {
  core::export_::PackEntry row;
  row.filename = std::move(filename);
  row.download_url = std::move(url);
  return row;
}

// The hash and size are fixed fillers that complete the row. The tests using it look at the path
// and the download URL.
core::export_::ConfigFileEntry config(std::string path, std::optional<std::string> url = std::nullopt) {
  core::export_::ConfigFileEntry row;
  row.path = std::move(path);
  row.sha1 = "x";
  row.file_size = 1;
  row.download_url = std::move(url);
  return row;
}

// One icon hash is enough to make two brandings compare unequal, which is how the replace test
// tells ours from theirs.
core::export_::ServerBranding branding(std::string icon_sha1) {
  core::export_::ServerBranding images;
  images.icon_sha1 = std::move(icon_sha1);
  return images;
}

// The default version and title are the values later assertions look for. A test that imports a
// foreign setup passes another version or sets another title, so the result shows whose value
// survived.
BillOfMaterials manifest(std::vector<ModEntry> mods, std::string version = "1.20.1") {
  BillOfMaterials bom;
  bom.minecraft_version = std::move(version);
  bom.server_title = "Modded";
  bom.mods = std::move(mods);
  return bom;
}

// Starts a signed-in server per test and maps instance ids to their files, so a test can place a
// manifest directly on disk and inspect what a route did to it.
class ModSetupRoutesTest : public LauncherAppFixture {
 protected:
  // Manifest writes of the routes fail while this is set.
  std::shared_ptr<std::atomic<bool>> refuse_writes_ = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    // The lambda copies the shared pointer, not a reference to the member, so the store's write
    // callback owns a share of the flag and stays valid independently of this fixture object.
    start_signed_in([refuse = refuse_writes_](server::AppState& state) {
      server::services::BomStoreOptions options;
      // With the flag set, the callback returns an error before touching the disk, so the old
      // manifest file keeps its bytes. Otherwise it passes the write on to write_bom_file_atomic.
      options.write_file = [refuse](const stdfs::path& path, std::string_view text) -> std::expected<void, std::error_code> {
        if (*refuse) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        return server::services::write_bom_file_atomic(path, text);
      };
      // The registry is rebuilt with the state's own signing key and workers. Only write_file is
      // set in the options, so the other settings keep their defaults.
      state.bom_stores = std::make_shared<server::services::BomStoreRegistry>(state.signing_key, state.workers, options);
    });
  }

  stdfs::path instance_dir(const std::string& id) const { return dir_ / "data/instances" / id; }
  stdfs::path bom_file(const std::string& id) const { return instance_dir(id) / "bom.json"; }
  stdfs::path snapshots_dir(const std::string& id) const { return instance_dir(id) / "snapshots"; }

  // Writes the file directly, without going through the server's store, so no signature is added
  // here. The folder must already exist, because ofstream does not create parents. The temporary
  // stream closes at the end of the statement, so the text is complete before the next request.
  void write_bom(const stdfs::path& file, const BillOfMaterials& bom) {
    std::ofstream(file, std::ios::trunc) << core::export_::write_bom_pretty(bom);
  }
  // A parse failure is recorded without stopping the test, and an empty manifest is returned so
  // that callers need not check for a missing value.
  BillOfMaterials read_bom(const stdfs::path& file) {
    auto bom = core::export_::parse_bom_json(read_file(file));
    EXPECT_TRUE(bom) << file;
    return bom ? *bom : BillOfMaterials{};
  }
  // The manifest as written, which the server must have signed.
  BillOfMaterials signed_bom(const stdfs::path& file) {
    // A failed signature check prints the raw file but still returns the manifest, so the caller's
    // own comparisons also report.
    BillOfMaterials bom = read_bom(file);
    EXPECT_TRUE(openssl_verifies(bom, dir_)) << read_file(file);
    return bom;
  }

  // An error from the listing throws out of value() and fails the test. Callers treat index 0 as
  // the newest snapshot.
  std::vector<core::export_::SnapshotInfo> snapshots(const std::string& id) {
    return core::export_::list_snapshots(instance_dir(id)).value();
  }

  // The request form, with the Host header naming the instance by its port.
  std::string host_of(const std::string& id) {
    // The id must belong to an instance that exists, since the lookup result is dereferenced
    // directly.
    return fmt::format("panel.test:{}", state_.instances->get_instance(id)->internal_mc_port);
  }
  // Builds the raw request itself because the Host header has to be chosen per call. Without a
  // body, neither a content type header nor any text is sent.
  Reply host_call(std::string_view method, std::string_view path, const std::string& host,
                  std::optional<json> body = std::nullopt) {
    const std::string text = body ? body->dump() : std::string();
    const auto raw = send(method, path, host,
                          fmt::format("Authorization: Bearer {}\r\n{}", token_,
                                      body ? "Content-Type: application/json\r\n" : ""),
                          text);
    // Parsing runs with exceptions off, because refusals are plain text. Such a reply gives a
    // discarded JSON value, while the raw text stays available for comparison.
    return Reply{raw.status, json::parse(raw.body, nullptr, false), raw.body};
  }

  // The instance is created first because the id it returns determines the folder that the
  // manifest is written to.
  std::string modded_instance(const std::string& name, std::vector<ModEntry> mods) {
    const std::string id = create_instance(name);
    write_bom(bom_file(id), manifest(std::move(mods)));
    return id;
  }
};

// Both route forms must export the same two rows, and the share code must decode back to the
// original names.
TEST_F(ModSetupRoutesTest, ExportsShareCodeAndMarkdownInBothForms) {
  BillOfMaterials bom = manifest({mod("a.jar", "a"), mod("server.jar")});
  // The second row is server-only and disabled, yet it is still expected in the export: modCount
  // is 2 and both names come back from the code.
  bom.mods[1].side = core::export_::ModSide::server;
  bom.mods[1].enabled = false;
  const std::string id = create_instance("Export");
  write_bom(bom_file(id), bom);

  // The same Host header goes with both prefixes. Only the second one depends on it, as its path
  // carries no id.
  for (const std::string& prefix : {"/api/instances/" + id + "/mods", std::string("/api/mods")}) {
    const auto code = host_call("GET", prefix + "/export/share-code", host_of(id));
    ASSERT_EQ(code.status, 200) << prefix << code.text;
    // The raw text is compared because parsing into nlohmann::json sorts object keys and would
    // hide the order the server sent. The expected opening is exactly nine characters long.
    EXPECT_EQ(code.text.substr(0, 9), R"({"code":")") << "members in key order";
    EXPECT_EQ(code.body.at("modCount"), 2);
    EXPECT_EQ(code.body.at("minecraftVersion"), "1.20.1");
    EXPECT_TRUE(code.body.at("modLoader").is_null());
    auto decoded = core::export_::decode_share_code(code.body.at("code").get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(names_of(decoded->mods), (std::vector<std::string>{"a.jar", "server.jar"}));

    const auto markdown = host_call("GET", prefix + "/export/markdown", host_of(id));
    ASSERT_EQ(markdown.status, 200) << markdown.text;
    EXPECT_EQ(markdown.body.at("modCount"), 2);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this heading. The refusal tests below use the same prefix check.
    EXPECT_EQ(markdown.body.at("markdown").get<std::string>().rfind("### Modded (2 mods)", 0), 0u);
  }
  EXPECT_EQ(call("GET", "/api/instances/nosuch/mods/export/share-code").text, "Instance not found: nosuch");
  EXPECT_EQ(call("GET", "/api/instances/nosuch/mods/export/markdown").status, 404);
}

// A merge adds what the instance lacks: a slugged row is known by its slug,
// others by identity key (so CurseForge and direct mods are not dropped).
TEST_F(ModSetupRoutesTest, MergeAddsWhatIsMissingAndKeepsABackup) {
  const std::string id = modded_instance(
      "Merge", {mod("sodium.jar", "sodium", "modrinth", "AANobbMI"), mod("jei.jar", std::nullopt, "curseforge", "238222")});
  const BillOfMaterials before = read_bom(bom_file(id));

  // The first two rows match existing ones despite their new file names, sodium by its slug and
  // jei by its origin and id. The other four are new, so the merge ends with 2 + 4 = 6 rows.
  BillOfMaterials incoming = manifest({mod("sodium-new.jar", "sodium", "modrinth", "AANobbMI"),
                                       mod("jei-15.jar", std::nullopt, "curseforge", "238222"),
                                       mod("jade.jar", std::nullopt, "curseforge", "324717"),
                                       mod("direct-one.jar"), mod("direct-two.jar"),
                                       mod("lithium.jar", "lithium", "modrinth", "gvQqBUqZ")},
                                      "1.21");
  // Row 3 has a plain http URL and row 5 an unfamiliar https host, and both are expected to lose
  // the URL but keep the row. The https URL on Modrinth's CDN in row 4 survives.
  incoming.mods[3].download_url = "http://example.com/direct-one.jar";
  incoming.mods[4].download_url = "https://cdn.modrinth.com/data/x/direct-two.jar";
  incoming.mods[5].download_url = "https://evil.example/lithium.jar";
  incoming.server_title = "Theirs";

  // No strategy is sent, so this also pins merge as the default. The Host value names no port, so
  // the instance must come from the id in the path.
  const auto reply = host_call("POST", "/api/instances/" + id + "/mods/import", "x",
                               json{{"bom", json::parse(core::export_::write_bom_compact(incoming))}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  // Comparing the whole text fixes the key order too. The version is the instance's own 1.20.1,
  // not the incoming 1.21.
  EXPECT_EQ(reply.text,
            R"({"clearedDownloadUrls":["direct-one.jar","lithium.jar"],"minecraftVersion":"1.20.1",)"
            R"("success":true,"totalMods":6})");

  const BillOfMaterials after = signed_bom(bom_file(id));
  // Existing rows keep their place and old file names, so sodium-new.jar and jei-15.jar do not
  // appear. New rows follow in incoming order.
  EXPECT_EQ(names_of(after.mods), (std::vector<std::string>{"sodium.jar", "jei.jar", "jade.jar", "direct-one.jar",
                                                            "direct-two.jar", "lithium.jar"}));
  EXPECT_FALSE(after.mods[3].download_url);
  EXPECT_EQ(after.mods[4].download_url, "https://cdn.modrinth.com/data/x/direct-two.jar");
  EXPECT_FALSE(after.mods[5].download_url);
  EXPECT_EQ(after.server_title, "Modded");
  EXPECT_EQ(after.minecraft_version, "1.20.1");

  const auto kept = snapshots(id);
  // The backup must hold the two rows from before the import, which shows that it was taken before
  // the manifest changed.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].label, "Auto-Backup Pre-Import");
  EXPECT_EQ(names_of(core::export_::load_snapshot(instance_dir(id), kept[0].filename)->mods),
            names_of(before.mods));

  // Merging the same again adds nothing but is still a written import with its backup.
  const auto again = host_call("POST", "/api/instances/" + id + "/mods/import", "x",
                               json{{"bom", json::parse(core::export_::write_bom_compact(incoming))},
                                    {"strategy", "MERGE"}});
  ASSERT_EQ(again.status, 200) << again.text;
  // The strategy was sent in capitals here and is accepted. The total stays at 6 because each
  // incoming row now finds its match.
  EXPECT_EQ(again.body.at("totalMods"), 6);
  EXPECT_EQ(snapshots(id).size(), 2u);
}

// Gives the incoming manifest its own loader, branding, signature and key, then checks one by one
// which of them reach the written file.
TEST_F(ModSetupRoutesTest, ReplaceTakesTheSetupButNotItsSignatureOrBranding) {
  const std::string id = create_instance("Replace");
  BillOfMaterials ours = manifest({mod("old.jar", "old")});
  ours.branding = branding("ours");
  write_bom(bom_file(id), ours);

  // Dup.jar and dup.jar differ only in letter case and count as one mod. The later row wins, so
  // three rows go in and dup.jar and new.jar come out.
  BillOfMaterials theirs = manifest({mod("Dup.jar"), mod("dup.jar"), mod("new.jar", "new")}, "1.21.4");
  theirs.mod_loader = core::model::ModLoaderInfo{"fabric", "0.16.9", std::nullopt};
  theirs.branding = branding("theirs");
  // The foreign signature and key are filled with recognisable hex digits, so the inequality
  // checks below would catch either being carried over.
  theirs.signature = std::string(128, 'a');
  theirs.server_public_key = std::string(64, 'b');
  // The ftp URL on the config is expected to be cleared, and the reply lists that row by its path
  // because a config has no file name field. The pack's CDN URL stays.
  theirs.configs.push_back(config("config/sodium.json", "ftp://files.example/sodium.json"));
  theirs.resourcepacks.push_back(pack("pack.zip", "https://cdn.modrinth.com/pack.zip"));

  const auto reply = host_call("POST", "/api/mods/import", host_of(id),
                               json{{"bom", json::parse(core::export_::write_bom_compact(theirs))},
                                    {"strategy", "Replace"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body.at("minecraftVersion"), "1.21.4");
  EXPECT_EQ(reply.body.at("totalMods"), 2) << "the rows written, after de-duplication";
  EXPECT_EQ(reply.body.at("clearedDownloadUrls"), json::array({"config/sodium.json"}));

  const BillOfMaterials after = signed_bom(bom_file(id));
  EXPECT_EQ(names_of(after.mods), (std::vector<std::string>{"dup.jar", "new.jar"}));
  EXPECT_EQ(after.mod_loader, theirs.mod_loader);
  // The loader comes from the import while the branding stays ours, so replace is not a plain copy
  // of the incoming manifest.
  EXPECT_EQ(after.branding, ours.branding);
  EXPECT_NE(after.signature, theirs.signature);
  EXPECT_NE(after.server_public_key, theirs.server_public_key);
  EXPECT_FALSE(after.configs.at(0).download_url);
  EXPECT_EQ(after.resourcepacks.at(0).download_url, "https://cdn.modrinth.com/pack.zip");
  ASSERT_EQ(snapshots(id).size(), 1u);
  EXPECT_EQ(snapshots(id)[0].label, "Auto-Backup Pre-Import");
}

// Names that could lead a launcher or this server out of its folders refuse
// the whole import before anything is touched.
TEST_F(ModSetupRoutesTest, ImportRefusesUnsafeNamesAndLeavesTheManifest) {
  const std::string id = modded_instance("Guarded", {mod("keep.jar", "keep")});
  const std::string original = read_file(bom_file(id));
  // Each case adds a single bad row to an otherwise acceptable manifest. The message is matched as
  // a prefix because some refusals go on to give a reason.
  struct Case {
    const char* what;
    std::function<void(BillOfMaterials&)> spoil;
    std::string message;  // the start of the refusal
  };
  // The bad names cover climbing out of the folder, a wrong extension, an empty name, a nested
  // path and CON, which Windows reserves as a device name. The last config path stays inside its
  // folder and is refused for its extension alone.
  const std::vector<Case> cases = {
      {"mod", [](BillOfMaterials& b) { b.mods.push_back(mod("../x.jar")); },
       "The imported setup names a mod that is not a safe file name: ../x.jar"},
      {"mod without .jar", [](BillOfMaterials& b) { b.mods.push_back(mod("x.exe")); },
       "The imported setup names a mod that is not a safe file name: x.exe"},
      {"empty mod", [](BillOfMaterials& b) { b.mods.push_back(mod("")); },
       "The imported setup names a mod that is not a safe file name: "},
      {"shader pack", [](BillOfMaterials& b) { b.shaderpacks.push_back(pack("a/b.zip")); },
       "The imported setup names a shader pack that is not a safe file name: a/b.zip"},
      {"resource pack", [](BillOfMaterials& b) { b.resourcepacks.push_back(pack("CON.zip")); },
       "The imported setup names a resource pack that is not a safe file name: CON.zip"},
      {"config", [](BillOfMaterials& b) { b.configs.push_back(config("../../etc/passwd")); },
       "The imported setup names a config path that cannot be synced: ../../etc/passwd: "},
      {"config type", [](BillOfMaterials& b) { b.configs.push_back(config("config/run.sh")); },
       "The imported setup names a config path that cannot be synced: config/run.sh: File extension not permitted"},
  };
  for (const auto& c : cases) {
    // A fresh manifest per case keeps earlier bad rows out. The valid fine.jar shows that one bad
    // row refuses the whole import.
    BillOfMaterials incoming = manifest({mod("fine.jar", "fine")});
    c.spoil(incoming);
    // Seven cases, two strategies and two body forms make 28 requests. Sending the setup both as a
    // share code and as a plain manifest shows that neither way in skips the name checks.
    for (const std::string_view strategy : {"merge", "replace"}) {
      const auto code = core::export_::encode_share_code(incoming).value();
      for (const json& body : {json{{"bom", json::parse(core::export_::write_bom_compact(incoming))},
                                    {"strategy", strategy}},
                               json{{"code", code}, {"strategy", strategy}}}) {
        const auto reply = call("POST", "/api/instances/" + id + "/mods/import", body);
        EXPECT_EQ(reply.status, 400) << c.what << ' ' << reply.text;
        EXPECT_EQ(reply.text.rfind(c.message, 0), 0u) << c.what << ' ' << reply.text;
      }
    }
  }
  // The manifest was placed unsigned, so identical bytes rule out even a rewrite that only adds a
  // signature. The absent snapshots folder shows that the refusals came before the backup step.
  EXPECT_EQ(read_file(bom_file(id)), original);
  EXPECT_FALSE(stdfs::exists(snapshots_dir(id)));
}

// The unknown id acts as a probe: a 400 or 422 means the body was refused first, and only the
// well-formed request gets as far as the 404.
TEST_F(ModSetupRoutesTest, ImportBodiesRefusedBeforeTheInstanceIsLookedUp) {
  const json valid_bom = json::parse(core::export_::write_bom_compact(manifest({mod("a.jar")})));
  struct Case {
    std::string path;
    json body;
    int status;
    std::string text;  // prefix
  };
  // An explicit null for code or bom counts as absent, but a null strategy is a 422. An empty code
  // is still a code, so it is refused even though a valid bom stands beside it. The bom on the
  // request form lacks its Minecraft version.
  const std::vector<Case> cases = {
      {"/api/instances/nosuch/mods/import", json::object(), 400, "Either 'code' or 'bom' must be provided"},
      {"/api/instances/nosuch/mods/import", json{{"code", nullptr}, {"bom", nullptr}}, 400,
       "Either 'code' or 'bom' must be provided"},
      {"/api/instances/nosuch/mods/import", json{{"code", ""}, {"bom", valid_bom}}, 400,
       "Invalid share code format: Empty share code"},
      {"/api/instances/nosuch/mods/import", json{{"bom", valid_bom}}, 404, "Instance not found: nosuch"},
      {"/api/instances/nosuch/mods/import", json{{"bom", valid_bom}, {"strategy", nullptr}}, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/mods/import", json{{"bom", json{{"mods", json::array()}}}}, 422,
       "Failed to deserialize the JSON body into the target type: "},
      // A manifest mod row naming no side: valid JSON of the wrong shape.
      {"/api/instances/nosuch/mods/import",
       json{{"bom", json{{"minecraftVersion", "1.21"}, {"mods", json::array({{{"filename", "a.jar"}, {"side", nullptr}}})}}}},
       422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected one of `both`, `client`, "
       "`server` at line 1 column "},
  };
  for (const auto& c : cases) {
    const auto reply = call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << ' ' << reply.text;
    // Matching only the start leaves out the parser's detail, such as the column number, which
    // depends on how the body is serialised.
    EXPECT_EQ(reply.text.rfind(c.text, 0), 0u) << reply.text;
  }
}

// With no instance to choose, the request form works on the legacy manifest
// and keeps no snapshot.
TEST_F(ModSetupRoutesTest, RequestFormWithoutInstanceUsesTheLegacyManifest) {
  // This file sits directly under data, outside the instances folder. The test creates no
  // instance, so the request form has none to pick.
  const stdfs::path legacy = dir_ / "data/bom.json";
  write_bom(legacy, manifest({mod("legacy.jar", "legacy")}));
  const auto reply = call("POST", "/api/mods/import",
                          json{{"bom", json::parse(core::export_::write_bom_compact(manifest({mod("b.jar", "b")})))}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(names_of(signed_bom(legacy).mods), (std::vector<std::string>{"legacy.jar", "b.jar"}));
  EXPECT_FALSE(stdfs::exists(dir_ / "data/snapshots"));

  EXPECT_EQ(call("GET", "/api/mods/snapshots").text, R"({"snapshots":[]})");
  // Listing without an instance answers with an empty list, but taking, deleting and restoring a
  // snapshot are refused with 400.
  for (const auto& [method, path] : {std::pair{"POST", "/api/mods/snapshots"},
                                     std::pair{"DELETE", "/api/mods/snapshots/1_x.json"},
                                     std::pair{"POST", "/api/mods/snapshots/1_x.json/restore"}}) {
    // Only the create route is sent a JSON body. The method and path are C string pointers, so
    // they are converted to std::string to compare the text rather than the addresses.
    const auto refused = std::string(method) == "POST" && std::string(path) == "/api/mods/snapshots"
                             ? call(method, path, json::object())
                             : call(method, path);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.text, "No active instance directory found") << path;
  }
  const auto code = call("GET", "/api/mods/export/share-code");
  ASSERT_EQ(code.status, 200);
  // The export reads the merged legacy manifest, so the count is the original row plus the
  // imported one.
  EXPECT_EQ(code.body.at("modCount"), 2);
}

// Takes three snapshots, changes the manifest on disk, restores the first one and then deletes it,
// checking the stored count after each stage.
TEST_F(ModSetupRoutesTest, SnapshotsAreTakenListedRestoredAndDeleted) {
  const std::string id = modded_instance("Snap", {mod("a.jar", "a"), mod("b.jar", "b")});
  const std::string by_id = "/api/instances/" + id + "/mods/snapshots";

  const auto manual = call("POST", by_id, json::object());
  ASSERT_EQ(manual.status, 200) << manual.text;
  EXPECT_EQ(manual.body.at("label"), "Manual Snapshot");
  EXPECT_EQ(manual.body.at("modCount"), 2);
  const std::string taken = manual.body.at("filename");
  // An empty label is a chosen label and is kept as it is, while the null label in the next
  // request falls back to the default.
  const auto named = host_call("POST", "/api/mods/snapshots", host_of(id), json{{"label", ""}});
  ASSERT_EQ(named.status, 200) << named.text;
  EXPECT_EQ(named.body.at("label"), "");
  const auto unnamed = host_call("POST", "/api/mods/snapshots", host_of(id), json{{"label", nullptr}});
  EXPECT_EQ(unnamed.body.value("label", ""), "Manual Snapshot") << unnamed.text;

  const auto listed = host_call("GET", "/api/mods/snapshots", host_of(id));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.at("snapshots").size(), 3u);
  // The two route forms must return the same list for the same instance.
  EXPECT_EQ(call("GET", by_id).body, listed.body);

  // The manifest moves on: b goes, c comes, a changes version.
  BillOfMaterials moved = manifest({mod("a.jar", "a"), mod("c.jar", "c")});
  moved.mods[0].version = "2.0";
  moved.server_title = "Moved";
  write_bom(bom_file(id), moved);
  // The snapshot was taken from rows without a version. Rewriting the stored file with 1.0 for
  // a.jar, against 2.0 in the manifest, makes that row differ between the two sides.
  BillOfMaterials snapshot_bom = *core::export_::load_snapshot(instance_dir(id), taken);
  snapshot_bom.mods[0].version = "1.0";
  write_bom(snapshots_dir(id) / taken, snapshot_bom);

  const auto restored = call("POST", by_id + "/" + taken + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.text;
  EXPECT_EQ(restored.body.at("success"), true);
  EXPECT_EQ(restored.body.at("totalMods"), 2);
  // The diff runs from the current manifest to the snapshot: b.jar is only in the snapshot, c.jar
  // only in the manifest, and a.jar is in both with different versions. Nothing is left for the
  // unchanged list.
  const json& diff = restored.body.at("diff");
  EXPECT_EQ(names_of(diff.at("toAdd")), (std::vector<std::string>{"b.jar"}));
  EXPECT_EQ(names_of(diff.at("toRemove")), (std::vector<std::string>{"c.jar"}));
  ASSERT_EQ(diff.at("toUpdate").size(), 1u);
  EXPECT_EQ(diff.at("toUpdate")[0].at("current").at("version"), "2.0");
  EXPECT_EQ(diff.at("toUpdate")[0].at("incoming").at("version"), "1.0");
  EXPECT_TRUE(diff.at("unchanged").empty());

  const BillOfMaterials after = signed_bom(bom_file(id));
  EXPECT_EQ(names_of(after.mods), (std::vector<std::string>{"a.jar", "b.jar"}));
  EXPECT_EQ(after.server_title, "Modded");
  const auto kept = snapshots(id);
  // Three requested snapshots plus the automatic backup make four. The backup comes first as the
  // newest and holds a.jar and c.jar, the state that the restore replaced.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].label, "Auto-Backup Pre-Restore");
  EXPECT_EQ(names_of(core::export_::load_snapshot(instance_dir(id), kept[0].filename)->mods),
            (std::vector<std::string>{"a.jar", "c.jar"}));

  EXPECT_EQ(call("DELETE", by_id + "/" + taken).status, 204);
  // The second delete uses the other route form, so the 404 also shows that both forms work on the
  // same folder.
  const auto gone = host_call("DELETE", "/api/mods/snapshots/" + taken, host_of(id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.text, "Snapshot not found");
  EXPECT_EQ(snapshots(id).size(), 3u);
}

TEST_F(ModSetupRoutesTest, RestoreOfWhatIsNoSnapshotIs404AfterTheBackup) {
  const std::string id = modded_instance("Missing", {mod("a.jar", "a")});
  ASSERT_EQ(call("GET", "/api/instances/" + id + "/mods/export/markdown").status, 200);  // the store signs it on load
  // Read only after that first load, so the bytes compared at the end already include the
  // signature.
  const std::string original = read_file(bom_file(id));
  // A valid manifest one level above the snapshots folder. It could be restored if a name were
  // able to climb out, so the 404 cannot be put down to bad content.
  std::ofstream(instance_dir(id) / "outside.json") << core::export_::write_bom_pretty(manifest({}));
  stdfs::create_directories(snapshots_dir(id));
  std::ofstream(snapshots_dir(id) / "1_broken.json") << "{";
  // The slashes are percent-encoded so that each name stays a single path segment in the URL. The
  // third name climbs two levels and comes back down to the instance's own bom.json.
  const std::string names[] = {"1_missing.json", "..%2Foutside.json", "..%2F..%2F" + id + "%2Fbom.json",
                               "1_broken.json"};
  for (const std::string& name : names) {
    for (const std::string& path : {"/api/instances/" + id + "/mods/snapshots/" + name + "/restore",
                                    "/api/mods/snapshots/" + name + "/restore"}) {
      const auto reply = host_call("POST", path, host_of(id));
      EXPECT_EQ(reply.status, 404) << path << ' ' << reply.text;
    }
    const auto removed = call("DELETE", "/api/instances/" + id + "/mods/snapshots/" + name);
    // The broken file really is in the snapshots folder under an ordinary name, so its deletion is
    // not expected to be a 404. It comes last, after both of its restore attempts.
    if (name != "1_broken.json") {
      EXPECT_EQ(removed.status, 404) << name;
    }
  }
  // This ninth restore attempt supplies the extra one in the count below: four names in two forms,
  // plus this. The broken file is not part of that total.
  EXPECT_EQ(call("POST", "/api/instances/" + id + "/mods/snapshots/1_missing.json/restore").text,
            "Invalid share code format: Snapshot file not found: 1_missing.json");
  EXPECT_EQ(read_file(bom_file(id)), original);
  EXPECT_TRUE(stdfs::exists(instance_dir(id) / "outside.json"));
  // Every attempt kept the manifest it would have replaced.
  EXPECT_EQ(snapshots(id).size(), 4u * 2u + 1u);
}

// The instance folder is also the game server's: a snapshots folder that is
// a link is neither read, written nor emptied through.
TEST_F(ModSetupRoutesTest, LinkedSnapshotsFolderIsNotFollowed) {
  const std::string id = modded_instance("Linked", {mod("a.jar", "a")});
  // The link's target holds a valid snapshot, so listing, restoring or deleting would visibly work
  // if the link were followed.
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere / "1_there.json") << core::export_::write_bom_pretty(manifest({mod("there.jar")}));
  // The link has to be made before anything creates the snapshots folder, because create_symlink
  // fails when the path already exists.
  stdfs::create_symlink(elsewhere, snapshots_dir(id));
  const std::string by_id = "/api/instances/" + id + "/mods/snapshots";

  EXPECT_EQ(call("GET", by_id).text, R"({"snapshots":[]})");
  EXPECT_EQ(call("POST", by_id + "/1_there.json/restore").status, 404);
  EXPECT_EQ(call("DELETE", by_id + "/1_there.json").status, 404);
  // Creating a snapshot gives 500 rather than 404, because the instance exists and it is the
  // storing that fails.
  EXPECT_EQ(call("POST", by_id, json::object()).status, 500);
  EXPECT_EQ(names_of(read_bom(bom_file(id)).mods), (std::vector<std::string>{"a.jar"}));
  // Exactly one entry means that 1_there.json was not deleted and no new snapshot was written
  // through the link.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere), stdfs::directory_iterator()), 1);
}

// For an unknown id, listing answers with an empty list and deleting says the snapshot is missing,
// while creating and restoring answer that there is no such instance or snapshot.
TEST_F(ModSetupRoutesTest, UnknownIdsListNothingAndChangeNothing) {
  EXPECT_EQ(call("GET", "/api/instances/nosuch/mods/snapshots").text, R"({"snapshots":[]})");
  // Decoded and joined to the instances folder, this id would climb two levels and land on the
  // real data folder, so it must be treated like an unknown one.
  EXPECT_EQ(call("GET", "/api/instances/..%2F..%2Fdata/mods/snapshots").text, R"({"snapshots":[]})");
  const auto removed = call("DELETE", "/api/instances/nosuch/mods/snapshots/1_x.json");
  EXPECT_EQ(removed.status, 404);
  EXPECT_EQ(removed.text, "Snapshot not found");
  EXPECT_EQ(call("DELETE", "/api/instances/..%2F..%2Fdata/mods/snapshots/1_x.json").status, 404);
  EXPECT_EQ(call("POST", "/api/instances/nosuch/mods/snapshots", json::object()).text, "Instance not found: nosuch");
  EXPECT_EQ(call("POST", "/api/instances/nosuch/mods/snapshots/1_x.json/restore").status, 404);
  EXPECT_FALSE(stdfs::exists(dir_ / "data/instances/nosuch"));
}

// Covers both operations that rewrite the manifest, import and restore, while the store's writes
// are refused.
TEST_F(ModSetupRoutesTest, ManifestThatCannotBeSavedAnswers500) {
  const std::string id = modded_instance("Full", {mod("a.jar", "a")});
  // The snapshot is taken while writes still work, so the later restore has a real file to load
  // and can fail only when saving.
  const auto taken = call("POST", "/api/instances/" + id + "/mods/snapshots", json::object());
  ASSERT_EQ(taken.status, 200);
  const std::string original = read_file(bom_file(id));
  *refuse_writes_ = true;
  const auto imported = call("POST", "/api/instances/" + id + "/mods/import",
                             json{{"bom", json::parse(core::export_::write_bom_compact(manifest({mod("b.jar")})))}});
  EXPECT_EQ(imported.status, 500) << imported.text;
  const auto restored =
      call("POST", "/api/instances/" + id + "/mods/snapshots/" + taken.body.at("filename").get<std::string>() + "/restore");
  EXPECT_EQ(restored.status, 500) << restored.text;
  EXPECT_EQ(read_file(bom_file(id)), original);
}

// The reply joins two sources: manifest rows first, then jars found in the mods folder that no row
// names. listed.jar has no file on disk and still appears, and extra.jar is listed although its
// content is no real archive.
TEST_F(ModSetupRoutesTest, InstanceBomListsRowsAndUnlistedJars) {
  const std::string id = modded_instance("Listed", {mod("listed.jar", "listed")});
  stdfs::create_directories(instance_dir(id) / "mods");
  std::ofstream(instance_dir(id) / "mods/extra.jar") << "jar";
  const auto reply = call("GET", "/api/instances/" + id + "/bom");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(names_of(reply.body), (std::vector<std::string>{"listed.jar", "extra.jar"}));
  EXPECT_EQ(call("GET", "/api/instances/nosuch/bom").text, "Instance not found: nosuch");
}

// What a new user does: share one instance's setup, take it into another,
// change their mind and go back.
TEST_F(ModSetupRoutesTest, ShareImportAndRollBack) {
  const std::string source = modded_instance(
      "Source", {mod("sodium.jar", "sodium", "modrinth", "AANobbMI"), mod("jei.jar", std::nullopt, "curseforge", "238222")});
  const std::string target = modded_instance("Target", {mod("iris.jar", "iris", "modrinth", "YL57xq9U")});
  // Reads the mod list through the API instead of the file, so each stage is checked as a client
  // would see it.
  const auto mods_of = [this](const std::string& id) {
    const auto listed = call("GET", "/api/instances/" + id + "/bom");
    EXPECT_EQ(listed.status, 200) << listed.text;
    return names_of(listed.body);
  };
  const auto before = mods_of(target);

  const auto shared = call("GET", "/api/instances/" + source + "/mods/export/share-code");
  ASSERT_EQ(shared.status, 200) << shared.text;
  const auto imported = call("POST", "/api/instances/" + target + "/mods/import",
                             json{{"code", shared.body.at("code")}, {"strategy", "merge"}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  // The target's own iris.jar plus the two shared rows, none of which match, give three.
  EXPECT_EQ(imported.body.at("totalMods"), 3);
  EXPECT_EQ(mods_of(target), (std::vector<std::string>{"iris.jar", "sodium.jar", "jei.jar"}));

  // The auto declaration copies the JSON array out of the temporary reply, so it stays usable
  // after that reply is gone.
  const auto listed = call("GET", "/api/instances/" + target + "/mods/snapshots").body.at("snapshots");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("label"), "Auto-Backup Pre-Import");
  const auto restored = call("POST", "/api/instances/" + target + "/mods/snapshots/" +
                                         listed[0].at("filename").get<std::string>() + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.text;
  // Going back to the backup drops exactly the two imported mods, and the list then equals the one
  // read at the start.
  EXPECT_EQ(names_of(restored.body.at("diff").at("toRemove")), (std::vector<std::string>{"sodium.jar", "jei.jar"}));
  EXPECT_EQ(mods_of(target), before);
  // Called only for its signature check on the restored manifest; the returned value is not
  // needed.
  signed_bom(bom_file(target));
}

}  // namespace
}  // namespace dravik::tests
