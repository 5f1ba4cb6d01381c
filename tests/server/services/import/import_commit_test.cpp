/*
 * Drives the import service's commit step from an unpacked upload to a registered instance. A test
 * lays files out in the import folder with make_import and put, adjusts a request, commits it,
 * then looks at the returned instance, its folders on disk, its manifest and the warnings. A
 * refused commit leaves the import folder and the registry untouched, so the same import can be
 * tried again. A successful one removes the import folder, so a test that commits in a loop has to
 * call make_import on each round. Problems that need not stop the import come back as warnings on
 * the result instead of errors.
 */
#include "server/services/import/import_service.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "core/model/server_properties.hpp"
#include "core/world/data_versions.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/import/import_fixture.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;

// The helpers use EXPECT rather than ASSERT because they return values, and googletest's fatal
// assertions only compile in functions returning void. A failed check therefore carries on with an
// empty result, and the caller's own expectations fail after it.
class ImportCommitTest : public ImportFixture {
 protected:
  // Commits and expects success.
  ImportCommitResult commit_ok(const ImportCommitRequest& request) {
    auto committed = service_->commit(request);
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // result that holds a value.
    EXPECT_TRUE(committed) << committed.error().message;
    return committed ? std::move(*committed) : ImportCommitResult{};
  }

  // Asks for the store anew on each call, so a test sees the manifest as it stands after the
  // commit. An unreadable manifest is reported and then replaced by an empty one, which keeps the
  // dereferences in the tests valid.
  BillOfMaterials manifest(const std::string& id) {
    auto bom = instance_bom_store(*stores_, *registry_, id)->current();
    EXPECT_TRUE(bom) << bom.error();
    return bom.value_or(BillOfMaterials{});
  }

  // Matches any part of a warning, so tests can pin the telling words without repeating the whole
  // sentence.
  static bool has_warning(const ImportCommitResult& result, std::string_view part) {
    return std::ranges::any_of(result.warnings, [&](const std::string& w) { return w.find(part) != w.npos; });
  }
};

TEST_F(ImportCommitTest, AnIdThatNamesNoImportFolderIsNotFound) {
  fs::create_directories(import_dir(kOtherImportId));  // no unpacked folder inside
  // This folder does hold an unpacked folder, so only the check on the form of the id can refuse
  // it. Without that folder the case would pass merely because nothing was there.
  fs::create_directories(service_->staging_root() / "not-an-id" / "unpacked");
  // The ids cover no folder at all, a folder without its contents, a badly formed name, a path
  // that climbs out of the folder it is joined to, and the empty string. The explicit string_view
  // wrappers give the braced list a single element type.
  for (std::string_view id : {kImportId, kOtherImportId, std::string_view("not-an-id"),
                              std::string_view("../.staging"), std::string_view("")}) {
    const auto committed = service_->commit(request(id));
    ASSERT_FALSE(committed) << id;
    // The id is echoed as it was given, so for the empty id the sentence simply ends after the
    // colon and space.
    EXPECT_EQ(committed.error(), ImportError::not_found("Import session not found or expired: " + std::string(id)));
  }
  EXPECT_TRUE(registry_->list_instances().empty());
}

// With neither a choice in the request nor a level.dat to read, name, version and loader fall back
// to fixed defaults. The loader's version stays an empty string instead of being made up.
TEST_F(ImportCommitTest, OnlyAnIdAndNoWorldTakesTheDefaults) {
  make_import();
  const auto result = commit_ok(request());
  EXPECT_EQ(result.instance.name, "Imported Server");
  EXPECT_EQ(result.instance.minecraft_version, "1.21.4");
  ASSERT_TRUE(result.instance.mod_loader);
  EXPECT_EQ(result.instance.mod_loader->type, "fabric");
  EXPECT_EQ(result.instance.mod_loader->version, "");
  // front() on an empty list would be undefined, but the message is only built when the list is
  // not empty.
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
  EXPECT_FALSE(fs::exists(import_dir()));
  EXPECT_TRUE(fs::is_directory(server_dir(result.instance.id)));
  EXPECT_TRUE(fs::is_directory(instance_dir(result.instance.id) / "mods"));

  const auto bom = manifest(result.instance.id);
  EXPECT_EQ(bom.minecraft_version, "1.21.4");
  EXPECT_EQ(bom.server_title, "Imported Server");
  EXPECT_TRUE(bom.mods.empty());

  // Committing the same id twice must not produce a second instance, which the count of one below
  // confirms.
  const auto again = service_->commit(request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ImportError::Kind::NotFound) << "the import folder went with the first commit";
  EXPECT_EQ(registry_->list_instances().size(), 1U);
}

TEST_F(ImportCommitTest, ChosenValuesAreUsedAsGiven) {
  make_import();
  auto req = request();
  req.name = "Survival";
  req.mc_version = "1.20.1";
  req.loader_type = "forge";
  req.loader_version = "47.2.0";
  req.java_args = "-Xmx2G";
  const auto result = commit_ok(req);
  EXPECT_EQ(result.instance.name, "Survival");
  EXPECT_EQ(result.instance.minecraft_version, "1.20.1");
  ASSERT_TRUE(result.instance.mod_loader);
  EXPECT_EQ(result.instance.mod_loader->type, "forge");
  EXPECT_EQ(result.instance.mod_loader->version, "47.2.0");
  EXPECT_EQ(result.instance.java_args, "-Xmx2G");
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(ImportCommitTest, RefusedInputChangesNothing) {
  make_import();
  put("ops.json", "[]");
  // The three optional columns run in the order game version, loader version, loader type, which
  // is not the order the tests above fill the request in. Each row sets just one of them, so a
  // refusal can only come from that value.
  const struct {
    const char* what;
    std::optional<std::string> mc_version, loader_version, loader_type;
    ImportError::Kind kind;
  } cases[] = {
      {"path in mcVersion", "../../x", std::nullopt, std::nullopt, ImportError::Kind::InvalidInput},
      {"space in loaderVersion", std::nullopt, "0.16 9", std::nullopt, ImportError::Kind::InvalidInput},
      {"overlong mcVersion", std::string(65, '1'), std::nullopt, std::nullopt, ImportError::Kind::InvalidInput},
      {"unknown loader", std::nullopt, std::nullopt, "bukkit", ImportError::Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto req = request();
    req.mc_version = c.mc_version;
    req.loader_version = c.loader_version;
    req.loader_type = c.loader_type;
    const auto committed = service_->commit(req);
    ASSERT_FALSE(committed) << c.what;
    EXPECT_EQ(committed.error().kind, c.kind) << c.what;
    EXPECT_TRUE(registry_->list_instances().empty()) << c.what;
    // The uploaded file has to survive each refusal, since the next row and the final commit reuse
    // the same import.
    EXPECT_TRUE(fs::exists(unpacked() / "ops.json")) << c.what;
  }
  // Committing the import that was refused four times shows that it is still usable. It also
  // separates blank from invalid: two spaces as a version mean no choice, while the space inside
  // \"0.16 9\" above is an error.
  auto blank = request();
  blank.mc_version = "  ";
  blank.loader_version = "";
  blank.name = " ";
  const auto result = commit_ok(blank);
  EXPECT_EQ(result.instance.minecraft_version, "1.21.4") << "blank counts as absent";
  EXPECT_EQ(result.instance.name, "Imported Server");
}

// Arguments that are refused do not stop the import, unlike a bad version. The whole string is
// dropped, not just the offending option: -Xmx2G was fine by itself, yet the instance ends up with
// the default -Xmx4G.
TEST_F(ImportCommitTest, RefusedJavaArgsLeaveAWarningAndTheDefaults) {
  make_import();
  auto req = request();
  req.java_args = "-javaagent:evil.jar -Xmx2G";
  const auto result = commit_ok(req);
  EXPECT_EQ(result.instance.java_args, "-Xms2G -Xmx4G");
  ASSERT_EQ(result.warnings.size(), 1U);
  EXPECT_TRUE(has_warning(result, "javaArgs")) << result.warnings.front();
}

TEST_F(ImportCommitTest, ADowngradeIsRefusedBeforeAnythingChanges) {
  make_import();
  // Data version 4189 belongs to 1.21.4, so asking for 1.21.1, whose worlds carry 3955 in the
  // tests below, would open a newer world with an older game.
  put_level_dat("world/level.dat", 4189, "1.21.4");
  put("world/region/r.0.0.mca", "region");
  auto req = request();
  req.mc_version = "1.21.1";
  // Conversion is switched on so that a commit which moved dimensions before checking the version
  // would be caught by the file checks at the end.
  req.convert_dimensions = true;
  const auto committed = service_->commit(req);
  ASSERT_FALSE(committed);
  // The expected sentence comes from the same core check, so this pins that the commit passes it
  // on unchanged as a conflict. The dereference relies on that check returning a message for this
  // pair.
  EXPECT_EQ(committed.error(), ImportError::conflict(*core::world::check_version_downgrade(4189, "1.21.1")));
  EXPECT_TRUE(registry_->list_instances().empty());
  EXPECT_TRUE(fs::exists(unpacked() / "world/level.dat"));
  EXPECT_TRUE(fs::exists(unpacked() / "world/region/r.0.0.mca"));
}

// The release named in level.dat beats the built-in default: 1.21.1 is used here, where an import
// without a world gets 1.21.4.
TEST_F(ImportCommitTest, TheWorldsReleaseIsTheDefaultGameVersion) {
  make_import();
  put_level_dat("world/level.dat", 3955, "1.21.1");
  const auto result = commit_ok(request());
  EXPECT_EQ(result.instance.minecraft_version, "1.21.1");
  EXPECT_TRUE(fs::is_regular_file(server_dir(result.instance.id) / "world/level.dat"));
}

TEST_F(ImportCommitTest, BukkitDimensionsAreConvertedOnlyWhenAsked) {
  for (const bool convert : {true, false}) {
    SCOPED_TRACE(convert);
    // The first round's commit removed the import folder, so the second needs a fresh one.
    make_import();
    put_level_dat("world/level.dat", 3955, "1.21.1");
    put("world/region/r.0.0.mca", "overworld");
    // Bukkit keeps the nether in a folder of its own beside the world, with DIM-1 inside it.
    // Conversion brings that DIM-1 under world, where the vanilla layout has it.
    put("world_nether/DIM-1/region/r.0.0.mca", "nether");
    put("world_nether/level.dat", "bukkit's own");
    auto req = request();
    req.convert_dimensions = convert;
    const auto result = commit_ok(req);
    const fs::path world = server_dir(result.instance.id) / "world";
    EXPECT_TRUE(fs::is_regular_file(world / "level.dat"));
    EXPECT_TRUE(fs::is_regular_file(world / "region/r.0.0.mca"));
    // Without conversion the nether is left out of the new instance altogether, as the
    // world_nether check below shows it is not copied under its old name either.
    EXPECT_EQ(fs::exists(world / "DIM-1/region/r.0.0.mca"), convert);
    if (convert) {
      EXPECT_EQ(tests::read_file(world / "DIM-1/region/r.0.0.mca"), "nether");
    }
    EXPECT_FALSE(fs::exists(server_dir(result.instance.id) / "world_nether"));
    // Bukkit's own level.dat beside the nether's data is not imported, and says so.
    EXPECT_EQ(result.warnings, convert ? std::vector<std::string>{"Some files in world_nether were not imported"}
                                       : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(import_dir())) << "the nether folder goes with the import folder";
  }
}

// When level.dat lies at the top of the upload, world data and server files share one folder and
// have to be told apart. Known world items go into world, server.properties goes to the server
// folder, and server.jar is copied to neither place.
TEST_F(ImportCommitTest, AWorldAtTheRootMovesItsOwnItemsOnly) {
  make_import();
  put_level_dat("level.dat", 3955, "1.21.1");
  put("region/r.0.0.mca", "overworld");
  put("playerdata/p.dat", "player");
  put("server.jar", "the server");
  put("server.properties", "motd=hi\n");
  const auto result = commit_ok(request());
  const fs::path server = server_dir(result.instance.id);
  EXPECT_TRUE(fs::is_regular_file(server / "world/level.dat"));
  EXPECT_EQ(tests::read_file(server / "world/region/r.0.0.mca"), "overworld");
  EXPECT_TRUE(fs::is_regular_file(server / "world/playerdata/p.dat"));
  EXPECT_FALSE(fs::exists(server / "server.jar"));
  EXPECT_FALSE(fs::exists(server / "world/server.jar"));
  EXPECT_TRUE(fs::is_regular_file(server / "server.properties"));
  // server.jar is left behind without a warning, so an ordinary upload does not alarm the user.
  EXPECT_TRUE(result.warnings.empty()) << fmt::format("{}", fmt::join(result.warnings, "; "));
}

TEST_F(ImportCommitTest, ServerFilesAreCopiedAndPropertiesPointAtTheNewInstance) {
  make_import();
  put("ops.json", R"([{"name":"op"}])");
  put("whitelist.json", "[]");
  put("config/mod.toml", "a=1");
  put("kubejs/startup/x.js", "//");
  // The ports and the level name hold the old server's values on purpose. All three must change,
  // while the comment and the motd must stay.
  put("server.properties", "#comment\nmotd=My Server\nserver-port=25565\nquery.port=25565\nlevel-name=survival\n");
  const auto result = commit_ok(request());
  const fs::path server = server_dir(result.instance.id);
  EXPECT_EQ(tests::read_file(server / "ops.json"), R"([{"name":"op"}])");
  EXPECT_EQ(tests::read_file(server / "whitelist.json"), "[]");
  EXPECT_EQ(tests::read_file(server / "config/mod.toml"), "a=1");
  EXPECT_TRUE(fs::is_regular_file(server / "kubejs/startup/x.js"));
  const auto properties = core::model::read_server_properties(server / "server.properties");
  ASSERT_TRUE(properties);
  // Both port keys follow the instance's internal port, not the external one that players connect
  // to.
  const std::string port = std::to_string(result.instance.internal_mc_port);
  EXPECT_EQ(properties->value("server-port"), port);
  EXPECT_EQ(properties->value("query.port"), port);
  EXPECT_EQ(properties->value("level-name"), "world");
  EXPECT_EQ(properties->value("motd"), "My Server");
  // Reading the first line by position shows that the rewrite edits values in place and keeps
  // comments where they were.
  EXPECT_EQ(properties->line(0), "#comment");
}

// The world always lands in a folder called world, so level-name has to be written even when the
// upload had none. Port keys are only rewritten where they already exist.
TEST_F(ImportCommitTest, PropertiesWithoutALevelNameGainOne) {
  make_import();
  put("server.properties", "motd=x\n");
  const auto result = commit_ok(request());
  const auto properties = core::model::read_server_properties(server_dir(result.instance.id) / "server.properties");
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->value("level-name"), "world");
  EXPECT_FALSE(properties->value("server-port")) << "absent port keys are not added";
}

TEST_F(ImportCommitTest, LinksLeadingOutAreNeverFollowedOrCopied) {
  tests::TempDir outside;
  outside.write("secret/passwd", "root:x:0:0");
  // This file is a likely victim of the properties rewrite: following the link would change
  // level-name in a file outside the import.
  outside.write("etc/server.properties", "level-name=outside\n");
  make_import();
  // create_symlink does not make parent folders, so mods has to exist before a link is put in it.
  fs::create_directories(unpacked() / "mods");
  fs::create_symlink(outside / "secret", unpacked() / "config");
  fs::create_symlink(outside / "secret/passwd", unpacked() / "mods/x.jar");
  fs::create_symlink(outside / "secret/passwd", unpacked() / "ops.json");
  fs::create_symlink(outside / "etc/server.properties", unpacked() / "server.properties");
  const auto result = commit_ok(request());
  const fs::path instance = instance_dir(result.instance.id);
  // fs::exists follows links and all the targets exist, so these checks fail for a link that was
  // copied as a link as well as for one whose content was copied.
  EXPECT_FALSE(fs::exists(instance / "server/config"));
  EXPECT_FALSE(fs::exists(instance / "server/config/passwd"));
  EXPECT_FALSE(fs::exists(instance / "server/ops.json"));
  EXPECT_FALSE(fs::exists(instance / "server/server.properties"));
  EXPECT_FALSE(fs::exists(instance / "mods/x.jar"));
  EXPECT_TRUE(manifest(result.instance.id).mods.empty());
  EXPECT_EQ(tests::read_file(outside / "secret/passwd"), "root:x:0:0");
  EXPECT_EQ(tests::read_file(outside / "etc/server.properties"), "level-name=outside\n");
  // One warning for each of the four links. The loop below also shows that the text gives the bare
  // file name: the link at mods/x.jar is reported as x.jar.
  EXPECT_EQ(result.warnings.size(), 4U);
  for (const auto& name : {"config", "x.jar", "ops.json", "server.properties"}) {
    EXPECT_TRUE(has_warning(result, std::string("Skipped ") + name)) << name;
  }
}

TEST_F(ImportCommitTest, ModsAreCopiedUnderSafeNamesAndListedInTheManifest) {
  make_import();
  const std::string fabric_jar = tests::build_zip(
      {{"fabric.mod.json",
        R"({"schemaVersion":1,"id":"lithium","name":"Lithium","version":"0.11.2","environment":"SERVER"})"}});
  // The entries probe what counts as a mod: the .jar ending matches in any case, a space in the
  // name becomes an underscore, a jar that is no zip is still taken, and another ending or a
  // folder named like a jar is passed over.
  put("mods/lithium.jar", fabric_jar);
  put("mods/plain.JAR", "not a zip");
  put("mods/my mod.jar", "also not a zip");
  put("mods/notes.txt", "not a mod");
  put("mods/old.jar.disabled", "not a mod");
  put("mods/nested.jar/inner.jar", "a folder is not a mod");
  auto req = request();
  req.loader_type = "fabric";
  const auto result = commit_ok(req);
  // Passing over files that are not mods is normal and gives no warning.
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
  const fs::path mods = instance_dir(result.instance.id) / "mods";
  EXPECT_EQ(tests::read_file(mods / "lithium.jar"), fabric_jar);
  EXPECT_TRUE(fs::is_regular_file(mods / "plain.JAR"));
  EXPECT_TRUE(fs::is_regular_file(mods / "my_mod.jar"));
  EXPECT_FALSE(fs::exists(mods / "notes.txt"));
  EXPECT_FALSE(fs::exists(mods / "nested.jar"));

  auto rows = manifest(result.instance.id).mods;
  // The sort fixes the row order for the indexes below: lithium.jar, my_mod.jar, plain.JAR.
  std::ranges::sort(rows, {}, &ModEntry::filename);
  ASSERT_EQ(rows.size(), 3U);
  const ModEntry& lithium = rows[0];
  EXPECT_EQ(lithium.filename, "lithium.jar");
  EXPECT_EQ(lithium.id, "lithium");
  EXPECT_EQ(lithium.title, "Lithium");
  EXPECT_EQ(lithium.version, "0.11.2");
  // The jar spells its environment SERVER in capitals, so this also pins that the side is read
  // regardless of case.
  EXPECT_EQ(lithium.side, ModSide::server);
  EXPECT_EQ(lithium.file_size, fabric_jar.size());
  EXPECT_EQ(lithium.sha1->size(), 40U);
  EXPECT_NE(lithium.murmur3, 0U);
  // A jar without readable metadata gets fallback values: id and title from the file name without
  // its ending, version 1.0.0, and both sides. Its size is the 9 bytes of \"not a zip\".
  const ModEntry& plain = rows[2];
  EXPECT_EQ(plain.filename, "plain.JAR");
  EXPECT_EQ(plain.id, "plain");
  EXPECT_EQ(plain.title, "plain");
  EXPECT_EQ(plain.version, "1.0.0");
  EXPECT_EQ(plain.origin, "direct");
  EXPECT_EQ(plain.side, ModSide::both);
  EXPECT_TRUE(plain.compatible);
  EXPECT_TRUE(plain.enabled);
  EXPECT_EQ(plain.file_size, 9U);
  EXPECT_EQ(rows[1].filename, "my_mod.jar");
  // The id comes from the cleaned name, so it matches the file on disk and not the name in the
  // upload.
  EXPECT_EQ(rows[1].id, "my_mod");
}

// The imported instance gets its external port as a created one does: a
// port another program listens on is passed over.
TEST_F(ImportCommitTest, AnExternalPortHeldByAnotherProgramIsPassedOver) {
  auto binder = std::make_shared<tests::RecordingBinder>();
  binder->hold(25567);
  registry_->set_port_binder(binder);
  make_import();
  const auto first = commit_ok(request());
  EXPECT_EQ(first.instance.external_mc_port, 25565);
  make_import();
  const auto second = commit_ok(request());
  EXPECT_EQ(second.instance.external_mc_port, 25568) << "25566 is the panel's game port, 25567 is held";
  // The last call recorded by the binder is for the port that was chosen, so the search ended in
  // an actual bind for the new instance.
  EXPECT_EQ(binder->calls().back(), "bind " + second.instance.id + " 25568");
  registry_->set_port_binder(nullptr);
}

TEST_F(ImportCommitTest, TheExternalPortIsAppliedOnlyWhenTheRegistryTakesIt) {
  // Zero and negative numbers mean no choice and pass silently. 70000 is above 65535, the highest
  // port there is, so it draws a warning, yet the import still succeeds with an assigned port.
  const struct {
    std::int32_t port;
    bool warned;
  } cases[] = {{0, false}, {-5, false}, {70000, true}, {26123, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    make_import();
    auto req = request();
    req.external_port = c.port;
    const auto result = commit_ok(req);
    EXPECT_EQ(has_warning(result, "External port"), c.warned) << fmt::format("{}", fmt::join(result.warnings, "; "));
    if (c.port == 26123) {
      EXPECT_EQ(result.instance.external_mc_port, 26123);
    } else {
      // Instances from earlier rounds stay registered and keep their ports, so the assigned number
      // differs from round to round and only its bounds are checked.
      EXPECT_GT(result.instance.external_mc_port, 0);
      EXPECT_NE(result.instance.external_mc_port, c.port);
    }
    EXPECT_FALSE(fs::exists(import_dir()));
  }
}

}  // namespace
}  // namespace dravik::server::services::testing
