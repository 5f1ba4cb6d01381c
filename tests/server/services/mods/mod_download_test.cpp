/*
 * Tests the two ways a jar gets into an instance's mods folder: install_mod_from_url, which
 * downloads it, and add_server_only_mod, which takes an uploaded file. Each test sets up the
 * fixture's upstream, manifest rows and jars, makes its calls, then compares what is left on disk
 * and in the rows with what the call returned. Success has to change folder and manifest together,
 * apart from server-only jars, which get no row; a refusal has to change neither. Most tests end
 * with expect_nothing_incoming, so a file still waiting after the call fails them too. One test
 * runs a server start while a download hangs.
 */
#include "server/services/mods/mod_download.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "server/process/process_stop.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/services/mods/mods_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using namespace std::chrono_literals;

// Not a ZIP archive, and it need not be: the install by URL takes these bytes because they match
// the expected hashes, whereas add_server_only_mod refuses content that is no archive.
constexpr std::string_view kCdnJar = "jar bytes from the CDN";
constexpr std::string_view kJarPath = "/data/P1/versions/V2/sodium-2.jar";
// Built from the same path the fixture serves, so the route and the URL cannot drift apart.
const std::string kJarUrl = "https://cdn.modrinth.com" + std::string(kJarPath);

class DownloadTest : public ModsFixture {
 protected:
  // The base fixture is complete by now, so its upstream can take the route before any test body
  // runs.
  DownloadTest() { upstream().put(std::string(kJarPath), std::string(kCdnJar)); }

  // All three hashes come from the very bytes the route serves. A case that changes one of them
  // therefore leaves the other two matching.
  ExpectedHashes published() const {
    return ExpectedHashes{.sha1 = core::crypto::sha1_hex(kCdnJar), .sha512 = core::crypto::sha512_hex(kCdnJar), .fingerprint = fingerprint_of(kCdnJar)};
  }
};

TEST_F(DownloadTest, InstallByAddressRecordsTheSource) {
  auto options = store_options();
  // Answers three names and gives nullopt for the rest, so nothing from the machine's own
  // environment reaches the store through this function.
  options.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "R2_PUBLIC_CDN_DOMAIN") return "cdn.example.com";
    if (name == "R2_ACCESS_KEY_ID" || name == "R2_SECRET_ACCESS_KEY") return "set";
    return std::nullopt;
  };
  // The call below passes only the project id in its details, so the title "Sodium" expected
  // further down has to come from this answer.
  upstream().put_json("/v2/project/P1", R"({"id":"P1","slug":"sodium","title":"Sodium"})");
  use_store(options);
  const auto added = install_mod_from_url(context(""), kJarUrl, "sodium-2.jar", "modrinth", published(),
                                          ModDetails{.project_id = "P1"});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->download_url, kJarUrl) << "the source, even with object storage configured";
  EXPECT_EQ(added->title, "Sodium");
  EXPECT_EQ(added->id, "P1");
  EXPECT_EQ(tests::read_file(mods_dir() / "sodium-2.jar"), kCdnJar);
  // The stored row must equal the returned entry in full, not only in the fields checked above.
  EXPECT_EQ(rows(), std::vector<ModEntry>{*added});
  expect_nothing_incoming();
}

// Every refusal leaves the earlier jar and row as they were and nothing waiting.
TEST_F(DownloadTest, RefusedDownloadsLeaveTheEarlierJarAndRow) {
  // The first hop is on the allowed host and only its target is not. The target gets a route as
  // well, so a redirect that was followed would find a jar and show up in the request count at the
  // end.
  upstream().redirect("/hop.jar", "https://untrusted.example/evil.jar");
  upstream().put("/evil.jar", "evil");
  // Cases refused before there is a body to compare leave the hashes empty; the others start from
  // published().
  struct Case {
    std::string name;
    std::string url;
    ExpectedHashes expected;
    ModServiceError::Kind kind;
    std::string message;  // the whole text, or empty to check the kind only
  };
  // Works on a fresh copy and changes one thing, so a refusal can be put down to that change. The
  // fingerprint case adds 1 while both SHA hashes still match, which shows that the fingerprint is
  // compared even when they agree.
  auto tampered = [&](auto change) {
    ExpectedHashes hashes = published();
    change(hashes);
    return hashes;
  };
  // 128 hex digits are the length of a SHA-512; the SHA-1 case cuts the first 40 from it.
  const std::string zeros(128, '0');
  // The error kind tells the stages apart: an address refused as given is a BadRequest, while
  // anything that goes wrong after asking the host (404, redirect, hash mismatch) is Upstream. The
  // right host over plain http is refused with the same sentence as a wrong host.
  const std::vector<Case> cases = {
      {"plain http", "http://cdn.modrinth.com" + std::string(kJarPath), {}, ModServiceError::Kind::BadRequest,
       "Rejected download URL (host is not an allowed CDN): http://cdn.modrinth.com" + std::string(kJarPath)},
      {"untrusted host", "https://untrusted.example/evil.jar", {}, ModServiceError::Kind::BadRequest,
       "Rejected download URL (host is not an allowed CDN): https://untrusted.example/evil.jar"},
      {"404", "https://cdn.modrinth.com/missing.jar", {}, ModServiceError::Kind::Upstream,
       "Download failed: HTTP 404 Not Found"},
      {"untrusted redirect", "https://cdn.modrinth.com/hop.jar", {}, ModServiceError::Kind::Upstream, ""},
      {"SHA-512", kJarUrl, tampered([&](ExpectedHashes& h) { h.sha512 = zeros; }), ModServiceError::Kind::Upstream,
       "Download failed: " + kJarUrl + " does not match its published SHA-512"},
      {"SHA-1 without SHA-512", kJarUrl,
       tampered([&](ExpectedHashes& h) {
         // With SHA-512 gone the mismatch has to be found through SHA-1, as the fingerprint left
         // in place still matches.
         h.sha512.reset();
         h.sha1 = zeros.substr(0, 40);
       }),
       ModServiceError::Kind::Upstream, "Download failed: " + kJarUrl + " does not match its published SHA-1"},
      {"fingerprint", kJarUrl, tampered([&](ExpectedHashes& h) { h.fingerprint = *h.fingerprint + 1; }),
       ModServiceError::Kind::Upstream, "Download failed: " + kJarUrl + " does not match its published fingerprint"},
  };
  context();
  // The same project under an older file name: an install that succeeded would replace this row
  // and jar, so finding both untouched shows that the refusal came before any replacement.
  const ModEntry earlier = row("sodium-1.jar", "P1", "modrinth");
  seed(earlier, "old");
  // The folder and the row are seeded once, before the loop, so each case also relies on the one
  // before it having changed nothing.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto added = install_mod_from_url(context(), test.url, "sodium-2.jar", "modrinth", test.expected,
                                            ModDetails{.project_id = "P1"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, test.kind) << added.error().message;
    if (!test.message.empty()) {
      EXPECT_EQ(added.error().message, test.message);
    }
    EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"sodium-1.jar"});
    EXPECT_EQ(tests::read_file(mods_dir() / "sodium-1.jar"), "old");
    EXPECT_EQ(rows(), std::vector<ModEntry>{earlier});
    expect_nothing_incoming();
  }
  EXPECT_EQ(upstream().requests("/evil.jar"), 0) << "no untrusted host is ever asked";
}

// The old jar is found through the project id: both rows say P1, while the file names differ.
TEST_F(DownloadTest, NewVersionReplacesTheOldJarAndItsDisabledForm) {
  context();
  seed(row("sodium-1.jar", "P1", "modrinth"), "old");
  // The same folder as mods_dir(). No row names this file itself; it has to go because it is the
  // disabled form of the old row's jar.
  world_.temp().write("instance/mods/sodium-1.jar.disabled", "older");
  const auto added =
      install_mod_from_url(context(), kJarUrl, "sodium-2.jar", "modrinth", published(), ModDetails{.project_id = "P1"});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"sodium-2.jar"});
  EXPECT_EQ(rows(), std::vector<ModEntry>{*added});
}

// The file just installed is never taken for the old one, whatever the old row says.
TEST_F(DownloadTest, SameNameIsReplacedNotRemoved) {
  context();
  seed(row("sodium-2.jar", "P1", "modrinth"), "old");
  const auto added =
      install_mod_from_url(context(), kJarUrl, "sodium-2.jar", "modrinth", published(), ModDetails{.project_id = "P1"});
  ASSERT_TRUE(added) << added.error().message;
  // The content settles both ways this could go wrong: "old" would mean the jar was not replaced,
  // and a missing file that it was removed as the old version after being put in place.
  EXPECT_EQ(tests::read_file(mods_dir() / "sodium-2.jar"), kCdnJar);
  EXPECT_EQ(rows().size(), 1u);
}

// While a download hangs mid-body, a server start mirrors mods/ into the
// server's folder and finds nothing of it; after it fails, nothing is left.
TEST_F(DownloadTest, StalledDownloadNeverReachesAStartingServer) {
  upstream().stall("/stall.jar");
  // Kept in a variable because the download's client is changed below and the task refers to it
  // until it ends.
  auto mods = context();
  seed(row("keep.jar", "K", "modrinth"), "kept");
  // Patient enough to outlast the server start on a loaded machine.
  auto patient = upstream().client_options();
  patient.low_speed_time = 60s;
  patient.total_timeout = 60s;
  mods.downloads = std::make_shared<const core::net::HttpClient>(patient);
  // The task holds mods by reference. pending is declared after mods and so is destroyed first,
  // and the destructor of a std::async future waits for its task; an assertion that leaves the
  // test early therefore cannot leave the task with a dangling reference.
  auto pending = std::async(std::launch::async, [&] {
    return install_mod_from_url(mods, "https://cdn.modrinth.com/stall.jar", "stall.jar", "modrinth");
  });
  // Without this wait the server could start before the download had begun, and the check of its
  // folder would prove nothing.
  ASSERT_TRUE(tests::eventually([&] { return upstream().requests("/stall.jar") == 1; })) << "the download never started";

  const auto server_dir = world_.folder() / "server";
  const auto port = tests::pick_free_port();
  tests::FakeServerSetup setup;
  setup.port = port;
  tests::prepare_fake_server(server_dir, setup);
  process::LaunchSettings launch;
  launch.instance_id = "test";
  launch.server_dir = server_dir;
  launch.server_jar = server_dir / "server.jar";
  // The source of the mirroring is the folder the stalled download is meant for; the copy is
  // looked for in server_dir / "mods".
  launch.mods_dir = mods_dir();
  launch.installers_cache_dir = world_.temp() / "cache";
  launch.minecraft_version = "1.20.4";
  launch.loader = {"vanilla", "", std::nullopt};
  launch.internal_port = port;
  auto console = process::new_server_console(std::nullopt);
  auto manager = process::new_process_manager(launch, console, nullptr);
  auto services = tests::fast_services(std::make_shared<tests::FakeInstaller>());
  const auto started = process::start_process(*manager, services);
  ASSERT_TRUE(started) << process::process_error_message(started.error());
  // Waits until the server is up, by which time the mirroring that belongs to the start is over.
  EXPECT_TRUE(tests::eventually([&] { return console->players().ready(); })) << "the fake never reported Done";
  EXPECT_EQ(names_in(server_dir / "mods"), std::vector<std::string>{"keep.jar"});
  EXPECT_TRUE(process::stop_process(*manager, services.timings));
  // The manager's tasks must have ended before the test goes on and finally destroys the manager.
  tests::expect_tasks_end(*manager);

  // Has to come before pending.get(), which would otherwise block until the patient client's 60 s
  // limits ran out.
  upstream().release_stalls();
  const auto added = pending.get();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, ModServiceError::Kind::Upstream) << added.error().message;
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"keep.jar"});
  EXPECT_EQ(rows().size(), 1u);
  expect_nothing_incoming();
}

// Adds nothing to the fixture; the separate name groups the upload tests.
class ServerOnlyTest : public DownloadTest {};

// A jar with no metadata the reader knows: a ZIP all the same.
const std::string kToolJar = tests::build_zip({{"tool/Main.class", "class bytes"}});

TEST_F(ServerOnlyTest, UploadIsPlacedWithoutARow) {
  context();
  // An unrelated row, so that a count still at 1 shows the upload neither added a row nor dropped
  // one.
  seed(row("other.jar", "O", "modrinth"), "other");

  // The name comes without an extension: "tool" is stored as tool.jar, and the title falls back to
  // "tool" because the jar states none.
  const auto added = add_server_only_mod(context(), incoming(kToolJar), "tool");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->filename, "tool.jar");
  EXPECT_EQ(added->title, "tool");
  EXPECT_FALSE(added->version) << "a jar that states no version is given none";
  EXPECT_EQ(added->origin, "server_custom");
  EXPECT_EQ(added->side, core::export_::ModSide::server);
  EXPECT_EQ(added->sha1, core::crypto::sha1_hex(kToolJar));
  EXPECT_EQ(tests::read_file(mods_dir() / "tool.jar"), kToolJar);
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u) << "no row is made for the server's own jar";
  EXPECT_EQ(after[0].filename, "other.jar");
  EXPECT_EQ(upstream().total_requests(), 0) << "no platform is asked";
  expect_nothing_incoming();
}

// What the server would fail to load never reaches its mods folder, and an
// earlier jar of that name stays. A file that is no archive at all is told
// so in plain words; a damaged archive keeps the reader's account.
TEST_F(ServerOnlyTest, FileThatIsNoZipArchiveIsRefused) {
  context();
  fs::create_directories(mods_dir());
  world_.temp().write("instance/mods/kept.jar", kToolJar);
  // An end record alone whose directory would lie past the end of the file.
  const std::string directory_outside("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\xe8\x03\0\0\0\0", 22);
  // File name, content and the whole expected sentence. Starting like a ZIP is not enough: the
  // kept.jar upload begins with PK and still counts as no archive. That case also uses the name of
  // a jar already in place, which must keep its content.
  const std::vector<std::array<std::string, 3>> cases = {
      {"broken.jar", "not a jar", "broken.jar is not a mod jar (not a ZIP archive)."},
      {"empty.jar", "", "empty.jar is not a mod jar (not a ZIP archive)."},
      {"kept.jar", "PK\x03\x04 and then nothing", "kept.jar is not a mod jar (not a ZIP archive)."},
      {"damaged.jar", directory_outside,
       "damaged.jar is not a mod jar: Corrupt or malformed archive format: the central directory lies outside the file"},
  };
  for (const auto& [name, content, sentence] : cases) {
    SCOPED_TRACE(name);
    const auto added = add_server_only_mod(context(), incoming(content), name);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, ModServiceError::Kind::BadRequest);
    EXPECT_EQ(added.error().message, sentence);
  }
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"kept.jar"});
  EXPECT_EQ(tests::read_file(mods_dir() / "kept.jar"), kToolJar);
  EXPECT_EQ(rows(), std::vector<ModEntry>{});
  expect_nothing_incoming();
}

TEST_F(ServerOnlyTest, NameOfferedToPlayersIsRefused) {
  context();
  // A row makes the name one that players are offered. The upload is called "tool", so the clash
  // shows only once the name has become tool.jar, and that is the form the message quotes.
  const ModEntry client_row = row("tool.jar", "T", "direct");
  seed(client_row, "old");

  const auto added = add_server_only_mod(context(), incoming(kToolJar), "tool");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), ModServiceError::conflict("tool.jar is already shared with players; remove it first"));
  EXPECT_EQ(tests::read_file(mods_dir() / "tool.jar"), "old") << "players keep the jar their row describes";
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].filename, "tool.jar");
  expect_nothing_incoming();
}

}  // namespace
}  // namespace dravik::server::services::testing
