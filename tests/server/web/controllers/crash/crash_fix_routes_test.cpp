// The crash fix endpoint against fixture folders and the canned platforms of
// the fake upstream: every kind, the refusals that must leave the disk as it
// was, the operation mark and the restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "server/instance/operation_kind.hpp"
#include "tests/fixtures/fake_upstream_process.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SetUp copies this tree into a temporary folder and the fake upstream is started on the copy, so
// a test can overwrite a served file, as the tampered download test does, and leave the fixtures
// as they were.
const fs::path kCannedPlatforms = fs::path(DRAVIK_FIXTURES_DIR) / "platform_canned";
// The host name is the first folder of the path, so writing here beneath the copied tree replaces
// what the upstream serves for that address.
constexpr std::string_view kModrinthJarPath = "cdn.modrinth.com/data/DrAvTeSt/versions/VeRsIoN1/dravik-test-mod-1.0.0.jar";
constexpr std::string_view kMissingModJar = "dravik-test-mod-1.0.0.jar";
constexpr std::string_view kForgeJar = "dravik-test-cf-1.0.0.jar";

json action(std::string_view kind, json payload = nullptr) {
  // The inner pair starts with a string, so nlohmann builds an object here and not an array.
  // Without a payload the key is left out altogether: action("acceptEula") sends
  // {"actionType":"acceptEula"}.
  json out{{"actionType", kind}};
  if (!payload.is_null()) out["payload"] = std::move(payload);
  return out;
}

// The project name and version are fixed, which is why the success message checked below reads
// "Installed 'Test Mod' (1.0.0) successfully."; the tests vary the four fields that decide where
// the jar comes from and what it is called.
json install(std::string provider, std::string project, std::string file, std::string url) {
  return action("installMissingMod", {{"provider", provider},
                                      {"project_id", project},
                                      {"project_name", "Test Mod"},
                                      {"file_name", file},
                                      {"download_url", url},
                                      {"version_number", "1.0.0"}});
}

// Every entry beneath `root` (links as their target, never followed) with
// its bytes, so a refusal can be shown to have touched nothing. The mod
// service's empty staging folder is no change.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A sorted map makes two snapshots comparable with ==, since the order in which a directory is
  // walked is not specified.
  std::map<std::string, std::string> tree;
  // With an error code the walk ends instead of throwing. A root that does not exist yields an
  // empty map, so callers pass folders that SetUp has already filled.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be recorded by the target's bytes and look the same as a real copy.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (!(it->path().filename() == ".incoming" && fs::is_empty(it->path()))) {
      // Folders are recorded as well, so an empty one created on the way to a refusal shows up as
      // a difference.
      tree[rel] = "<dir>";
    }
  }
  return tree;
}

// Gives each test its own upstream process, a signed-in app and the instance "Crashy", which holds
// a.jar and a broken config/a.json. Tests send actions through fix() and compare sentinel() and
// outside() from before and after to show that nothing moved.
class CrashFixRoutesTest : public ModsAppFixture {
 protected:
  // The order matters: the upstream has to be running before the app is started, because the app's
  // proxy address and certificate file come from it, and the instance can be made once the app is
  // up.
  void SetUp() override {
    fs::copy(kCannedPlatforms, canned_.path(), fs::copy_options::recursive);
    auto started = FakeUpstreamProcess::start(canned_.path(), upstream_work_.path());
    ASSERT_TRUE(started) << started.error();
    upstream_.emplace(std::move(*started));
    proxy_ = upstream_->proxy_url();
    // The restart test waits for a real restart, so the delay is cut to 20 ms.
    hooks_.crash_fix.restart_delay = std::chrono::milliseconds(20);
    // The upstream's own authority file is passed as the CA bundle, so that its certificates for
    // hosts such as cdn.modrinth.com can be verified.
    start_signed_in({}, {{"CURL_CA_BUNDLE", upstream_->authority_file().string()}});
    // A failed ASSERT inside a helper returns from that helper alone. Without this check SetUp
    // would carry on with an app that did not start.
    if (HasFatalFailure()) return;
    // A made-up key for the CurseForge cases, whose requests go to the fake upstream.
    ASSERT_TRUE(state_.config->update_server_config([](auto& config) { config.curseforge_api_key = "canned-key"; }));
    id_ = create_instance("Crashy");
    ASSERT_FALSE(id_.empty());
    // What a refusal must leave alone: the instance and a folder beside it.
    outside_ = dir_ / "outside";
    // The name config/a.json exists both here and in the instance, with different text. A path or
    // link that leads out therefore meets a real file, and a change to it would show.
    fs::create_directories(outside_ / "config");
    std::ofstream(outside_ / "config/a.json") << "{\"outside\":true}";
    std::ofstream(outside_ / "x.jar") << "outside jar";
    // This jar lies inside the folder that sentinel() covers, so a name with "../" that reached it
    // would change the snapshot.
    std::ofstream(dir_ / "data/instances/x.jar") << "beside the instance";
    put_mod_file(id_, "a.jar", "jar a");
    fs::create_directories(server_dir(id_) / "config");
    // Broken JSON stands for the config that made the server crash; the same text is looked for
    // later in the backup.
    std::ofstream(server_dir(id_) / "config/a.json") << "{broken";
  }

  // Leaving auto_restart unset omits the key, so the tests can send it as true, as false or not at
  // all.
  RawReply fix(const json& act, std::optional<bool> auto_restart = std::nullopt) {
    json body{{"action", act}};
    if (auto_restart) body["autoRestart"] = *auto_restart;
    return admin_json("POST", "/api/instances/" + id_ + "/crash-fix", body);
  }

  // Covers the whole instances folder and not just this instance, so files that land beside it are
  // noticed too.
  std::map<std::string, std::string> sentinel() const { return tree_of(dir_ / "data/instances"); }
  std::map<std::string, std::string> outside() const { return tree_of(outside_); }

  std::string read(const fs::path& path) const { return read_file(path); }

  TempDir canned_;
  TempDir upstream_work_;
  // Declared after the two folders it was started with, so it is destroyed before them.
  std::optional<FakeUpstreamProcess> upstream_;
  std::string id_;
  fs::path outside_;
};

// Runs path tricks through the five kinds that take file names: parent steps, subfolders, absolute
// paths, an empty name, a jar that is its own duplicate, a backup equal to its source and a file
// outside config. The answer has to be 400 and both snapshots have to stay equal.
TEST_F(CrashFixRoutesTest, HostileNamesAndPathsAreRefusedWithNothingTouched) {
  // The instance's config folder for the last case is a link out of it.
  const std::vector<json> actions = {
      action("disableMod", {{"file_name", "../x.jar"}, {"mod_name", "X"}}),
      action("disableMod", {{"file_name", "a/b.jar"}, {"mod_name", "X"}}),
      action("disableMod", {{"file_name", "/etc/x"}, {"mod_name", "X"}}),
      action("disableMod", {{"file_name", "a.jar.disabled"}, {"mod_name", "X"}}),
      action("removeDuplicateMod", {{"file_name", "../x.jar"}, {"keep_file_name", "a.jar"}}),
      action("removeDuplicateMod", {{"file_name", "a/b.jar"}, {"keep_file_name", "a.jar"}}),
      action("removeDuplicateMod", {{"file_name", "/etc/x"}, {"keep_file_name", "a.jar"}}),
      action("removeDuplicateMod", {{"file_name", ""}, {"keep_file_name", "a.jar"}}),
      action("removeDuplicateMod", {{"file_name", "a.jar"}, {"keep_file_name", "a.jar"}}),
      install("modrinth", "DrAvTeSt", "../x.jar", "https://cdn.modrinth.com/x.jar"),
      install("modrinth", "DrAvTeSt", "a/b.jar", "https://cdn.modrinth.com/x.jar"),
      action("updateMod", {{"provider", "modrinth"}, {"old_file_name", "../x.jar"}, {"new_file_name", "a.jar"},
                           {"download_url", "u"}, {"version_number", "1"}}),
      action("updateMod", {{"provider", "modrinth"}, {"old_file_name", "a.jar"}, {"new_file_name", "/etc/x"},
                           {"download_url", "u"}, {"version_number", "1"}}),
      action("resetConfigFile", {{"file_path", "config/../../x.json"}, {"backup_path", "config/x.bak"}}),
      action("resetConfigFile", {{"file_path", "/etc/x"}, {"backup_path", "config/x.bak"}}),
      action("resetConfigFile", {{"file_path", "../outside/config/a.json"}, {"backup_path", "config/x.bak"}}),
      action("resetConfigFile", {{"file_path", "server.properties"}, {"backup_path", "config/x.bak"}}),
      action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "../a.json.bak"}}),
      action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "/tmp/a.json.bak"}}),
      action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "a.json.bak"}}),
      action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "config/a.json"}}),
      action("resetConfigFile", {{"file_path", "config//a.json"}, {"backup_path", "config/a.bak"}}),
  };
  // Taken once for the whole loop, because no action in the list may change anything. The action
  // is printed with each failure, so the first one reported is the one that touched the disk.
  const auto before = sentinel();
  const auto beside = outside();
  for (const json& act : actions) {
    const auto reply = fix(act);
    EXPECT_EQ(reply.status, 400) << act.dump() << ": " << reply.body;
    EXPECT_EQ(sentinel(), before) << act.dump();
    EXPECT_EQ(outside(), beside) << act.dump();
  }

  // A config folder that links out of the server folder is never followed.
  fs::remove_all(server_dir(id_) / "config");
  // The link leads to a folder that really holds an a.json. The 400 therefore comes from the link
  // and not from a missing file, which would be answered with 200, as the backup test below shows.
  fs::create_directory_symlink(outside_ / "config", server_dir(id_) / "config");
  // The test itself has just replaced the config folder, so the earlier snapshot of the instances
  // no longer applies; the one of the outside folder still does.
  const auto linked = sentinel();
  const auto reply = fix(action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "config/a.bak"}}));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(sentinel(), linked);
  EXPECT_EQ(outside(), beside);
}

// The jar is found by provider, project and file name. The sent address points at a foreign host,
// yet the install succeeds because the address plays no part in the download.
TEST_F(CrashFixRoutesTest, InstallsComeFromThePlatformNotTheSentAddress) {
  struct Case {
    json act;
    std::string jar;
  };
  const Case cases[] = {
      // The address names a host the panel never trusts: the jar is found again on Modrinth.
      {install("modrinth", "DrAvTeSt", std::string(kMissingModJar), "https://untrusted.example/evil.jar"),
       std::string(kMissingModJar)},
      {install("curseforge", "1001", std::string(kForgeJar), "https://untrusted.example/evil.jar"),
       std::string(kForgeJar)},
  };
  for (const Case& c : cases) {
    const auto reply = fix(c.act);
    ASSERT_EQ(reply.status, 200) << c.act.dump() << ": " << reply.body;
    // The body is compared as text: nlohmann writes object keys in alphabetical order, so message,
    // restarted and success come out in a fixed sequence. No autoRestart was sent, hence false.
    EXPECT_EQ(reply.body, R"({"message":"Installed 'Test Mod' (1.0.0) successfully.","restarted":false,"success":true})");
    EXPECT_TRUE(has_mod_file(id_, c.jar));
    // An install has two results, the jar in the mods folder and its row in the manifest, and one
    // without the other would be a half-done fix.
    const auto rows = row_names(id_);
    EXPECT_NE(std::ranges::find(rows, c.jar), rows.end());
  }
  // A 200 does not show that the sent address was left alone, since a failed attempt might have
  // been followed by a good one. The upstream's log is searched for the host for that reason.
  for (const auto& line : upstream_->log_lines()) EXPECT_EQ(line.find("untrusted.example"), std::string::npos) << line;
}

// Here the addresses name the platforms' own hosts, so the refusals come from the lookup: a file
// the project lacks, an unknown project, a CurseForge id that is no number, and a provider that is
// no platform.
TEST_F(CrashFixRoutesTest, InstallsThePlatformDoesNotOfferAreRefused) {
  const std::vector<json> actions = {
      install("modrinth", "DrAvTeSt", "other-name.jar", "https://cdn.modrinth.com/x.jar"),
      install("modrinth", "NoSuchProject", std::string(kMissingModJar), "https://cdn.modrinth.com/x.jar"),
      install("curseforge", "1001", "other-name.jar", "https://edge.forgecdn.net/x.jar"),
      install("curseforge", "not-a-number", std::string(kForgeJar), "https://edge.forgecdn.net/x.jar"),
      install("direct", "x", "x.jar", "https://cdn.modrinth.com/x.jar"),
  };
  const auto before = sentinel();
  for (const json& act : actions) {
    const auto reply = fix(act);
    EXPECT_EQ(reply.status, 400) << act.dump() << ": " << reply.body;
    // Only the prefix is fixed; the reason that follows differs from case to case.
    EXPECT_TRUE(reply.body.starts_with("Failed to install mod into BOM: ")) << reply.body;
    EXPECT_EQ(sentinel(), before) << act.dump();
  }
}

TEST_F(CrashFixRoutesTest, ATamperedDownloadIsRefused) {
  // Replaces the jar's bytes in the copied tree and leaves the platform's records alone. The name
  // is still found, and the content is what no longer fits.
  canned_.write(kModrinthJarPath, "not the published jar");
  const auto before = sentinel();
  const auto reply =
      fix(install("modrinth", "DrAvTeSt", std::string(kMissingModJar), "https://cdn.modrinth.com/x.jar"));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_TRUE(reply.body.starts_with("Failed to install mod into BOM: ")) << reply.body;
  EXPECT_FALSE(has_mod_file(id_, std::string(kMissingModJar)));
  // Beyond the missing jar, this catches a partly written download left in the instance's folder.
  EXPECT_EQ(sentinel(), before);
}

TEST_F(CrashFixRoutesTest, UpdatesFollowTheRecordedRowOnly) {
  auto row = mod_row("old-test-mod.jar");
  // The id ties the row to the canned project, where the new jar is found. The sent update names
  // no project, so it has to come from this row.
  row.id = "DrAvTeSt";
  put_mod_file(id_, "old-test-mod.jar", "old jar");
  seed_rows(id_, {row, mod_row("plain.jar", "direct")});
  put_mod_file(id_, "plain.jar");
  // The new name, the version and the foreign address stay the same; provider and old name are
  // what decide between refusal and success.
  const auto update = [](std::string provider, std::string old_name) {
    return action("updateMod", {{"provider", provider}, {"old_file_name", old_name},
                                {"new_file_name", std::string(kMissingModJar)},
                                {"download_url", "https://untrusted.example/evil.jar"}, {"version_number", "1.0.0"}});
  };
  // No platform row, or a platform other than the recorded one: refused.
  for (const json& act : {update("modrinth", "plain.jar"), update("curseforge", "old-test-mod.jar"),
                          update("modrinth", "unknown.jar")}) {
    // plain.jar was added as "direct", old-test-mod.jar is recorded under another platform than
    // curseforge, and unknown.jar has no row at all.
    const auto reply = fix(act);
    EXPECT_EQ(reply.status, 400) << act.dump() << ": " << reply.body;
    EXPECT_FALSE(has_mod_file(id_, std::string(kMissingModJar)));
  }
  // The same jar was refused above under curseforge, so the provider is the one thing that differs
  // here.
  const auto reply = fix(update("modrinth", "old-test-mod.jar"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("message"), "Updated mod to version 1.0.0.");
  EXPECT_TRUE(has_mod_file(id_, std::string(kMissingModJar)));
  EXPECT_FALSE(has_mod_file(id_, "old-test-mod.jar"));
  // The order counts in this comparison: the updated row is expected behind plain.jar, although
  // the old one was seeded in front of it.
  EXPECT_EQ(row_names(id_), (std::vector<std::string>{"plain.jar", std::string(kMissingModJar)}));
}

// Disabling renames the jar to its name plus ".disabled" and drops its row. If that name is taken
// the request fails, since the rename would destroy the older file.
TEST_F(CrashFixRoutesTest, DisablingKeepsAnExistingDisabledFile) {
  put_mod_file(id_, "b.jar", "jar b");
  // The two files differ in content, so an overwrite in either direction can be told from a
  // refusal.
  put_mod_file(id_, "b.jar.disabled", "older disabled b");
  seed_rows(id_, {mod_row("a.jar"), mod_row("b.jar")});
  const auto kept = fix(action("disableMod", {{"file_name", "b.jar"}, {"mod_name", "B"}}));
  EXPECT_EQ(kept.status, 400) << kept.body;
  EXPECT_TRUE(kept.body.starts_with("Failed to disable mod file: ")) << kept.body;
  EXPECT_EQ(read(mods_dir(id_) / "b.jar.disabled"), "older disabled b");
  EXPECT_EQ(read(mods_dir(id_) / "b.jar"), "jar b");

  const auto disabled = fix(action("disableMod", {{"file_name", "a.jar"}, {"mod_name", "A"}}));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json().at("message"), "Disabled mod 'A'.");
  EXPECT_EQ(read(mods_dir(id_) / "a.jar.disabled"), "jar a");
  EXPECT_FALSE(has_mod_file(id_, "a.jar"));
  // Besides the loss of a.jar's row, this shows that the refused request above left b.jar's row in
  // place.
  EXPECT_EQ(row_names(id_), (std::vector<std::string>{"b.jar"}));

  // No jar of that name: the rows still go.
  seed_rows(id_, {mod_row("gone.jar"), mod_row("b.jar")});
  const auto missing = fix(action("disableMod", {{"file_name", "gone.jar"}, {"mod_name", "Gone"}}));
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(row_names(id_), (std::vector<std::string>{"b.jar"}));
}

TEST_F(CrashFixRoutesTest, RemovingADuplicateDeletesOnlyThatJar) {
  // The jars hold different bytes, so the check below proves that the survivor is the newer one
  // and not a renamed copy.
  put_mod_file(id_, "sodium-0.5.3.jar", "old");
  put_mod_file(id_, "sodium-0.5.8.jar", "new");
  seed_rows(id_, {mod_row("sodium-0.5.3.jar"), mod_row("sodium-0.5.8.jar")});
  const auto reply =
      fix(action("removeDuplicateMod", {{"file_name", "sodium-0.5.3.jar"}, {"keep_file_name", "sodium-0.5.8.jar"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("message"), "Removed duplicate mod 'sodium-0.5.3.jar'.");
  EXPECT_FALSE(has_mod_file(id_, "sodium-0.5.3.jar"));
  EXPECT_EQ(read(mods_dir(id_) / "sodium-0.5.8.jar"), "new");
  EXPECT_EQ(row_names(id_), (std::vector<std::string>{"sodium-0.5.8.jar"}));
}

// The backup goes to the first free name: a.json.bak exists, so the broken file is kept as
// a.json.bak.1 and the message names the path really used.
TEST_F(CrashFixRoutesTest, ResettingAConfigKeepsEveryEarlierBackup) {
  std::ofstream(server_dir(id_) / "config/a.json.bak") << "earlier backup";
  const json reset = action("resetConfigFile", {{"file_path", "config/a.json"}, {"backup_path", "config/a.json.bak"}});
  const auto reply = fix(reset);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("message"), "Reset 'config/a.json' to default (backup saved to 'config/a.json.bak.1').");
  EXPECT_EQ(read(server_dir(id_) / "config/a.json.bak"), "earlier backup");
  EXPECT_EQ(read(server_dir(id_) / "config/a.json.bak.1"), "{broken");
  EXPECT_FALSE(fs::exists(server_dir(id_) / "config/a.json"));

  // The first reset took the file away, so the repeat finds nothing to back up. It still succeeds
  // and must not make an a.json.bak.2.
  const auto again = fix(reset);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().at("message"), "'config/a.json' had no file to reset");
  EXPECT_FALSE(fs::exists(server_dir(id_) / "config/a.json.bak.2"));
  // No part file is left beside the backups.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(server_dir(id_) / "config")) names.push_back(entry.path().filename());
  // Directory order is not specified, so the names are sorted before the exact comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.json.bak", "a.json.bak.1"}));
}

TEST_F(CrashFixRoutesTest, MemoryChangesOnlyTheHeapAndARefusedHeapIs400) {
  // The two heap flags are set apart by another flag, to show that they are found wherever they
  // stand.
  ASSERT_TRUE(state_.instances->modify_instance(
      id_, [](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
        config.java_args = "-Xms512M -XX:+UseG1GC -Xmx1G -Dfile.encoding=UTF-8";
        return {};
      }));
  // A heap of 4000000 GB is refused, and the arguments must then be the old text unchanged, with
  // neither flag rewritten.
  const auto refused = fix(action("adjustMemory", {{"current_gb", 1}, {"recommended_gb", 4000000}}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(state_.instances->get_instance(id_)->java_args, "-Xms512M -XX:+UseG1GC -Xmx1G -Dfile.encoding=UTF-8");
  EXPECT_EQ(fix(action("adjustMemory", {{"current_gb", 1}, {"recommended_gb", 0}})).status, 400);

  const auto applied = fix(action("adjustMemory", {{"current_gb", 1}, {"recommended_gb", 1}}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json().at("message"), "Memory recommendation set to 1 GB.");
  // Both heap flags are replaced by one pair at the front: -Xms512M becomes -Xms1G, and -Xmx1G
  // keeps its value. The other flags follow in their old order.
  EXPECT_EQ(state_.instances->get_instance(id_)->java_args, "-Xms1G -Xmx1G -XX:+UseG1GC -Dfile.encoding=UTF-8");
}

// The first two kinds answer with a message and leave the disk alone, which the snapshot confirms;
// accepting the EULA does write a file.
TEST_F(CrashFixRoutesTest, MessageOnlyKindsAndTheEula) {
  struct Case {
    json act;
    std::string message;
  };
  const Case cases[] = {
      {action("changeJavaVersion", {{"required_major", 21}}), "Java version requirement set to Java 21."},
      {action("openHelpUrl", {{"title", "Guide"}, {"url", "https://example.invalid/help"}}),
       "Guidance link: https://example.invalid/help"},
  };
  const auto before = sentinel();
  for (const Case& c : cases) {
    const auto reply = fix(c.act);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().at("message"), c.message);
    EXPECT_EQ(sentinel(), before);
  }
  const auto eula = fix(action("acceptEula"));
  ASSERT_EQ(eula.status, 200) << eula.body;
  EXPECT_EQ(eula.json().at("message"), "Minecraft EULA accepted successfully.");
  // Searches for the line instead of comparing the whole file, so other lines may stand around it.
  // The newline makes sure that the value ends after "true".
  EXPECT_NE(read(server_dir(id_) / "eula.txt").find("eula=true\n"), std::string::npos);
}

TEST_F(CrashFixRoutesTest, UnknownInstancesAndBusyOnes) {
  const auto unknown = admin_json("POST", "/api/instances/0000beef/crash-fix", json{{"action", action("acceptEula")}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Instance not found: 0000beef");
  // The instance is unknown here too, yet the answer is 422: a malformed action is turned down
  // before the instance is looked up.
  EXPECT_EQ(admin_json("POST", "/api/instances/0000beef/crash-fix", json{{"action", 1}}).status, 422);

  // The mark is held by this object, and the instance counts as busy until release() is called.
  auto backup = state_.instances->mark_operation(id_, server::instance::OperationKind::backup);
  ASSERT_TRUE(backup);
  const auto before = sentinel();
  const auto busy = fix(action("removeDuplicateMod", {{"file_name", "a.jar"}, {"keep_file_name", "b.jar"}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Instance 'Crashy' is busy: backup in progress");
  EXPECT_EQ(sentinel(), before);
  backup->release();
  // The same request passes once the mark is gone, so the 409 was due to the backup alone. The jar
  // to keep, b.jar, is not on disk, which does not stop the removal.
  EXPECT_EQ(fix(action("removeDuplicateMod", {{"file_name", "a.jar"}, {"keep_file_name", "b.jar"}})).status, 200);
  EXPECT_FALSE(has_mod_file(id_, "a.jar"));
}

TEST_F(CrashFixRoutesTest, AutoRestartStopsThenStartsTheServer) {
  place_server(id_);
  const auto reply = fix(action("acceptEula"), true);
  // "restarted" is already true in the reply, while the server may still be starting; that is why
  // the view is polled until it reports booted.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"message":"Minecraft EULA accepted successfully.","restarted":true,"success":true})");
  // The server was stopped before the fix: only the restart can start it.
  const auto view = wait_for_view(id_, [](const json& v) { return v.value("booted", false); });
  EXPECT_TRUE(view.at("running").get<bool>());

  // The server is running by now, and an explicit false must leave it without a restart.
  const auto without = fix(action("changeJavaVersion", {{"required_major", 17}}), false);
  EXPECT_EQ(without.json().at("restarted"), false);
}

}  // namespace
}  // namespace dravik::tests
