/*
 * Pins the JSON views of a server instance and of an installed mod. An instance view merges two
 * inputs, the stored InstanceConfig and the momentary InstanceLiveState, and some members such as
 * booting, wakeable and crashed are worked out from several fields instead of copied. Tables of
 * cases cover those derived members, while whole-text comparisons fix keys, order and defaults.
 * The mod tests cover full and bare entries and the rule for building a project link.
 */
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "server/web/views/instance_view.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::views {
namespace {

using core::export_::ModEntry;
using core::export_::ModSide;
using core::model::InstanceConfig;
using core::model::ModLoaderInfo;

// Shared starting point for the instance tests; each call returns a fresh copy, so a test may
// change it freely. The quotes in the name exercise JSON escaping, and mod loader, Java arguments,
// backup time and last shutdown reason are left at their defaults.
InstanceConfig sample_instance() {
  InstanceConfig config;
  config.id = "a1b2";
  config.name = "Creative \"World\"";
  config.minecraft_version = "1.20.1";
  config.internal_mc_port = 25566;
  config.external_mc_port = -1;
  config.backup_frequency = "daily";
  config.backup_retention = 7;
  config.idle_shutdown_enabled = true;
  config.idle_shutdown_minutes = 15;
  // Set so that the whole-text comparisons fail if the subdomain ever reaches the view.
  config.subdomain = "hidden";
  return config;
}

// The live state is taken by value and then moved on, so a caller's own object stays intact.
std::string instance_json(const InstanceConfig& config, InstanceLiveState live) {
  return core::json::to_compact(render_instance(config, std::move(live)));
}

TEST(InstanceView, StoppedVanillaInstance) {
  // A default live state must read as fully stopped: flags false, player list an empty array, and
  // reasons, errors and remaining time null. The backup time 02:00 and the Java arguments are not
  // set by the sample, so changing those defaults changes this text.
  EXPECT_EQ(instance_json(sample_instance(), {}),
            R"({"autoStart":false,"backupFrequency":"daily","backupRetention":7,"backupTime":"02:00",)"
            R"("booted":false,"booting":false,"crashed":false,"externalMcPort":-1,"id":"a1b2","idleRemainingSeconds":null,)"
            R"("idleShutdownEnabled":true,"idleShutdownMinutes":15,"installing":false,"internalMcPort":25566,)"
            R"("javaArgs":"-Xms2G -Xmx4G","lastShutdownReason":null,"minecraftVersion":"1.20.1",)"
            R"("modLoader":{"type":"vanilla","version":""},"name":"Creative \"World\"","onlinePlayers":[],)"
            R"("operation":null,"playerCount":0,"portError":null,"running":false,"startError":null,"starting":false,)"
            R"("stopping":false,)"
            R"("stoppingReason":null,"wakeable":false})");
}

TEST(InstanceView, RunningModdedInstanceShowsLiveState) {
  InstanceConfig config = sample_instance();
  // The third value, a download address, is missing from the expected modLoader object, which
  // holds only type and version.
  config.mod_loader = ModLoaderInfo{"fabric", "0.15.3", "https://maven.fabricmc.net/loader.jar"};
  config.last_shutdown_reason = "idle";
  InstanceLiveState live;
  live.running = true;
  live.booted = true;
  live.player_count = 2;
  // A sort that ignores case would put alice first, so the expected order guards against one.
  live.online_players = {"Zed", "alice"};
  // Zero is a real value here and must be printed as 0. Treating it as unset would give null, the
  // result for an instance with no countdown.
  live.idle_remaining_seconds = 0;
  EXPECT_EQ(instance_json(config, live),
            R"({"autoStart":false,"backupFrequency":"daily","backupRetention":7,"backupTime":"02:00",)"
            R"("booted":true,"booting":false,"crashed":false,"externalMcPort":-1,"id":"a1b2","idleRemainingSeconds":0,)"
            R"("idleShutdownEnabled":true,"idleShutdownMinutes":15,"installing":false,"internalMcPort":25566,)"
            R"("javaArgs":"-Xms2G -Xmx4G","lastShutdownReason":"idle","minecraftVersion":"1.20.1",)"
            R"("modLoader":{"type":"fabric","version":"0.15.3"},"name":"Creative \"World\"",)"
            R"("onlinePlayers":["Zed","alice"],"operation":null,"playerCount":2,"portError":null,"running":true,)"
            R"("startError":null,"starting":false,"stopping":false,"stoppingReason":null,"wakeable":false})");
}

TEST(InstanceView, TheLastFailedStartIsShownWithItsSentence) {
  InstanceLiveState live;
  // A failed start leaves only its message behind: the text is passed on unchanged, and the
  // instance reads as neither running nor starting.
  live.start_error = "Failed to download the server: HTTP 404";
  const nlohmann::json view = render_instance(sample_instance(), live);
  EXPECT_EQ(view["startError"], "Failed to download the server: HTTP 404");
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["starting"], false);
}

TEST(InstanceView, AStartInstallingAndAPortThatCouldNotBeBound) {
  InstanceLiveState live;
  // Starting and installing come before the process runs, so both can be true while running and
  // booting stay false. A port error is independent of them and is shown alongside.
  live.starting = true;
  live.installing = true;
  live.port_error = "Could not listen on port 25570: Address already in use";
  const nlohmann::json view = render_instance(sample_instance(), live);
  EXPECT_EQ(view["starting"], true);
  EXPECT_EQ(view["installing"], true);
  EXPECT_EQ(view["portError"], "Could not listen on port 25570: Address already in use");
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["booting"], false);
}

TEST(InstanceView, BootingStoppingAndWakeable) {
  // The first four members are inputs and the last two the expected results. They must stay in
  // this order, since the rows below are filled by position.
  struct Case {
    bool running;
    bool booted;
    std::optional<std::string> stopping_reason;
    std::optional<std::string> last_shutdown;
    bool booting;
    bool wakeable;
  };
  // Booting means running, not yet booted and not stopping, so the second row loses it through its
  // stopping reason alone. Wakeable needs an instance that is neither running nor stopping and
  // whose last shutdown reason is exactly "idle"; "Idle" and "manual" do not qualify, and neither
  // does a running instance that was once shut down for idleness.
  const Case cases[] = {
      {true, false, std::nullopt, std::nullopt, true, false},
      {true, false, "manual", std::nullopt, false, false},
      {true, true, std::nullopt, "idle", false, false},
      {false, false, std::nullopt, "idle", false, true},
      {false, false, "idle", "idle", false, false},
      {false, false, std::nullopt, "Idle", false, false},
      {false, false, std::nullopt, "manual", false, false},
  };
  for (const Case& c : cases) {
    InstanceConfig config = sample_instance();
    config.last_shutdown_reason = c.last_shutdown;
    InstanceLiveState live;
    live.running = c.running;
    live.booted = c.booted;
    // The flag is derived from the reason, so in these rows the two never disagree.
    live.stopping = c.stopping_reason.has_value();
    live.stopping_reason = c.stopping_reason;
    const nlohmann::json view = render_instance(config, live);
    EXPECT_EQ(view["booting"], c.booting) << c.running << c.booted;
    EXPECT_EQ(view["wakeable"], c.wakeable) << c.last_shutdown.value_or("-");
    EXPECT_EQ(view["stopping"], live.stopping);
    // Both branches must be nlohmann::json for the conditional to compile; the default-constructed
    // one is null, the expected value when there is no reason.
    EXPECT_EQ(view["stoppingReason"], c.stopping_reason ? nlohmann::json(*c.stopping_reason) : nlohmann::json());
  }
}

// A start that failed since the crash is what the card shows instead.
TEST(InstanceView, CrashedOnlyWhileStoppedAndNoStartFailedSince) {
  struct Case {
    bool crashed;
    bool running;
    bool starting;
    std::optional<std::string> start_error;
    bool shown;
  };
  // Only the first row shows the crash. Each later row changes one input of it, so a failure
  // points at the condition that was lost: the crash flag, running, starting or the start error.
  const Case cases[] = {{true, false, false, std::nullopt, true},
                        {false, false, false, std::nullopt, false},
                        {true, true, false, std::nullopt, false},
                        {true, false, true, std::nullopt, false},
                        {true, false, false, "Failed to download the server: HTTP 404", false}};
  for (const Case& c : cases) {
    InstanceLiveState live;
    live.crashed = c.crashed;
    live.running = c.running;
    live.starting = c.starting;
    live.start_error = c.start_error;
    EXPECT_EQ(render_instance(sample_instance(), live)["crashed"], c.shown)
        << c.crashed << c.running << c.starting << c.start_error.value_or("");
  }
}

TEST(ModEntryView, FullEntryHidesOnlySha256) {
  ModEntry entry;
  entry.id = "AANobbMI";
  entry.slug = "sodium";
  // An empty link that is present is kept as it is, although origin and slug would allow building
  // one.
  entry.project_url = "";
  entry.filename = "sodium-0.5.jar";
  entry.sha1 = "0a1b";
  // A recognisable value that must not turn up in the expected text; the comparison of the whole
  // output would catch it under any key.
  entry.sha256 = "secret";
  entry.murmur3 = 4294967295u;
  entry.origin = "modrinth";
  entry.download_url = "https://cdn.modrinth.com/sodium.jar";
  entry.file_size = 18446744073709551615u;
  entry.side = ModSide::client;
  entry.title = "Sodium";
  entry.description = "Fast";
  entry.icon_url = "https://cdn.modrinth.com/icon.png";
  entry.author = "jelly";
  // False here and for enabled below is the opposite of the defaults seen in the bare entry, so a
  // view that ignored these fields would fail.
  entry.compatible = false;
  entry.warning_message = "Client only";
  entry.version = "0.5.3";
  entry.enabled = false;
  EXPECT_EQ(core::json::to_compact(render_mod_entry(entry)),
            R"({"author":"jelly","compatible":false,"description":"Fast",)"
            R"("downloadUrl":"https://cdn.modrinth.com/sodium.jar","enabled":false,)"
            R"("fileSize":18446744073709551615,"filename":"sodium-0.5.jar",)"
            R"("iconUrl":"https://cdn.modrinth.com/icon.png","id":"AANobbMI","murmur3":4294967295,)"
            R"("origin":"modrinth","projectUrl":"","sha1":"0a1b","side":"client","slug":"sodium",)"
            R"("title":"Sodium","version":"0.5.3","warningMessage":"Client only"})");
}

TEST(ModEntryView, BareEntryFillsTextsAndNulls) {
  ModEntry entry;
  entry.filename = "custom.jar";
  // An untouched entry counts as enabled, compatible and meant for both sides. Its title falls
  // back to the filename. Description, author, icon and warning become empty strings, while id,
  // slug, hash, origin, links and version become null.
  EXPECT_EQ(core::json::to_compact(render_mod_entry(entry)),
            R"({"author":"","compatible":true,"description":"","downloadUrl":null,"enabled":true,)"
            R"("fileSize":0,"filename":"custom.jar","iconUrl":"","id":null,"murmur3":0,"origin":null,)"
            R"("projectUrl":null,"sha1":null,"side":"both","slug":null,"title":"custom.jar",)"
            R"("version":null,"warningMessage":""})");
}

TEST(ModEntryView, ProjectUrlIsDerivedOnlyForModrinth) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> slug;
    std::optional<std::string> id;
    nlohmann::json expected;
  };
  // The slug is preferred and the id only replaces an absent one. An empty slug still counts as
  // present and gives a link ending in "mod/", unlike the blank slug of a Modrinth search hit,
  // which falls back to the id. The origin is compared exactly, so "Modrinth", another platform or
  // no origin at all gives null, even with a usable slug.
  const Case cases[] = {
      {"modrinth", std::nullopt, "P7dR8mSH", "https://modrinth.com/mod/P7dR8mSH"},
      {"modrinth", "fabric-api", "P7dR8mSH", "https://modrinth.com/mod/fabric-api"},
      {"modrinth", "", "P7dR8mSH", "https://modrinth.com/mod/"},
      {"modrinth", std::nullopt, std::nullopt, nullptr},
      {"Modrinth", "fabric-api", std::nullopt, nullptr},
      {"curseforge", "jei", "238222", nullptr},
      {std::nullopt, "jei", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    ModEntry entry;
    entry.filename = "x.jar";
    entry.origin = c.origin;
    entry.slug = c.slug;
    entry.id = c.id;
    EXPECT_EQ(render_mod_entry(entry)["projectUrl"], c.expected) << c.origin.value_or("-");
  }
}

}  // namespace
}  // namespace dravik::server::web::views
