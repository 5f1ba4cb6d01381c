// The service tests' world: its clients reach the canned platform APIs and
// download hosts, and its contexts share one store over the instance folder.
#include "tests/fixtures/mods_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;

// Request counts start at zero and grow with each call a client makes, so the sums at the end
// follow from exactly three calls: two to Modrinth and one to CurseForge.
TEST(ModsWorld, PlatformClientsReachTheCannedApisByMethodAndPath) {
  ModsWorld world;
  EXPECT_EQ(world.upstream().total_requests(), 0);
  world.upstream().post("/v2/version_files", "{}");
  world.upstream().post("/v1/fingerprints", R"({"data":{"exactMatches":[]}})");

  // The answer `{}` maps no hash to a version, which the client reports as success with an empty
  // result, not as an error.
  const std::string sha1s[] = {"aa"};
  auto versions = world.mods().modrinth->version_files(sha1s);
  ASSERT_TRUE(versions) << versions.error().detail;
  EXPECT_TRUE(versions->empty());
  EXPECT_EQ(world.upstream().last_post_body("/v2/version_files"), R"({"algorithm":"sha1","hashes":["aa"]})");

  const std::uint64_t fingerprints[] = {42};
  auto matches = world.mods().curseforge->match_fingerprints(fingerprints);
  ASSERT_TRUE(matches) << matches.error().detail;
  EXPECT_TRUE(matches->empty());

  // A GET of a path only answered to POST is not found.
  auto project = world.mods().modrinth->project("missing");
  ASSERT_FALSE(project);

  // The failed project lookup counts too: it adds to neither path here but brings Modrinth's host
  // to 2 and the total to 3.
  EXPECT_EQ(world.upstream().requests("/v2/version_files"), 1);
  EXPECT_EQ(world.upstream().requests("/v1/fingerprints"), 1);
  EXPECT_EQ(world.upstream().host_requests(kModrinthApiHost), 2);
  EXPECT_EQ(world.upstream().host_requests(kCurseForgeApiHost), 1);
  EXPECT_EQ(world.upstream().total_requests(), 3);
}

TEST(ModsWorld, WithoutAKeyTheCurseForgeClientAsksNothing) {
  ModsWorld world("");
  EXPECT_TRUE(world.mods().curseforge_api_key.empty());
  const std::uint64_t fingerprints[] = {42};
  // A missing key is an error, unlike an empty match list, and the client gives it before sending
  // any request.
  EXPECT_FALSE(world.mods().curseforge->match_fingerprints(fingerprints));
  EXPECT_EQ(world.upstream().total_requests(), 0);
}

TEST(ModsWorld, ContextsShareTheStoreAndSitInTheInstanceFolder) {
  ModsWorld world;
  const auto mods = world.mods();
  const auto packs = world.packs();
  // Both contexts must hold the same store object, so that a row written through one is seen
  // through the other.
  EXPECT_EQ(mods.store, packs.store);
  EXPECT_EQ(mods.mods_dir, world.folder() / "mods");
  EXPECT_EQ(server::services::incoming_dir_beside(packs.resourcepacks_dir), world.incoming_dir());
  EXPECT_EQ(world.bom().minecraft_version, "1.21.1");
  EXPECT_EQ(mods.curseforge_api_key, kTestCurseForgeKey);
}

TEST(ModsWorld, DownloadsComeFromTheTrustedHostsAndStallUntilReleased) {
  ModsWorld world;
  const std::string url = world.serve_download("/data/a.jar", "jar bytes");
  auto file = server::services::download_incoming(*world.mods().downloads, url, world.incoming_dir(),
                                                  server::services::kJarDownloadCap);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(read_file(file->path()), "jar bytes");
  EXPECT_EQ(world.upstream().host_requests("cdn.modrinth.com"), 1);

  // The stall is set before the thread starts; otherwise the request could be answered before
  // anything holds it.
  world.upstream().stall("/data/slow.jar");
  std::thread downloader([&] {
    auto stalled = server::services::download_incoming(*world.mods().downloads, "https://cdn.modrinth.com/data/slow.jar",
                                                       world.incoming_dir(), server::services::kJarDownloadCap);
    // A stalled download ends in an error once it is released, not in a file.
    EXPECT_FALSE(stalled);
  });
  // Waiting for the request proves that the download is under way before the release. The release
  // has to precede join(), which returns only when the download has ended.
  EXPECT_TRUE(world.upstream().wait_for_request("/data/slow.jar", 10s));
  world.upstream().release_stalls();
  downloader.join();
}

}  // namespace
}  // namespace dravik::tests
