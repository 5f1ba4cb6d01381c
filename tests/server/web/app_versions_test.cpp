// The version catalogue routes through the router start-up builds.
#include <gtest/gtest.h>

#include "tests/fixtures/canned_upstream.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using core::api::versions::VersionCatalog;
using core::api::versions::VersionCatalogOptions;

class AppVersionsTest : public InstanceAppFixture {
 protected:
  // Called by the test rather than from SetUp, so that the other test can run without any canned
  // answers. The replies are registered first, then the catalogue is swapped in before the router
  // is built on the state.
  void use_canned_catalogue() {
    // Of the three entries, the default listing keeps the release and snapshots=true adds the
    // release candidate. 24w14a appears in neither expected reply.
    upstream_.put("/mc/game/version_manifest_v2.json",
                  R"({"versions":[{"id":"1.21.4","type":"release","releaseTime":"2024-12-03T10:12:57+00:00","url":"u"},
                                   {"id":"1.21.4-rc1","type":"snapshot","releaseTime":"r"},
                                   {"id":"24w14a","type":"snapshot","releaseTime":"s"}]})");
    upstream_.put("/v2/versions/loader/1.21.4", R"([{"loader":{"version":"0.16.9"}},{"loader":{"version":"0.16.8"}}])");
    // With no promotions the forge listing has nothing to recommend, which is why its case expects
    // null and an empty list, while vanilla expects an empty string.
    upstream_.put("/net/minecraftforge/forge/promotions_slim.json", R"({"promos":{}})");
    start_signed_in([this](server::AppState& state) {
      state.versions = std::make_shared<VersionCatalog>(VersionCatalogOptions{.http = upstream_.client_options()});
    });
  }

  CannedUpstream upstream_;
};

TEST_F(AppVersionsTest, ListsGameAndLoaderVersionsAndRefusesBadQueries) {
  use_canned_catalogue();
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  // Texts are compared byte for byte, so key order matters. The plain listing must stay first,
  // because the check after the loop uses it as the reference. "Fabric" is accepted and comes back
  // in lower case.
  const std::vector<Case> cases = {
      {"/api/versions/minecraft", 200,
       R"({"versions":[{"id":"1.21.4","releaseTime":"2024-12-03T10:12:57+00:00","type":"release"}]})"},
      {"/api/versions/minecraft?snapshots=true", 200,
       R"({"versions":[{"id":"1.21.4","releaseTime":"2024-12-03T10:12:57+00:00","type":"release"},)"
       R"({"id":"1.21.4-rc1","releaseTime":"r","type":"snapshot"}]})"},
      {"/api/versions/minecraft?snapshots=TRUE", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/api/versions/minecraft?snapshots=true&snapshots=false", 400,
       "Failed to deserialize query string: duplicate field `snapshots`"},
      {"/api/versions/loaders?loader=Fabric&mcVersion=1.21.4", 200,
       R"({"loader":"fabric","mcVersion":"1.21.4","recommended":"0.16.9","versions":["0.16.9","0.16.8"]})"},
      {"/api/versions/loaders?loader=forge&mcVersion=1.21.4", 200,
       R"({"loader":"forge","mcVersion":"1.21.4","recommended":null,"versions":[]})"},
      {"/api/versions/loaders?loader=vanilla&mcVersion=1.21.4", 200,
       R"({"loader":"vanilla","mcVersion":"1.21.4","recommended":"","versions":[]})"},
      {"/api/versions/loaders?loader=fabric", 400, "Failed to deserialize query string: missing field `mcVersion`"},
      {"/api/versions/loaders?loader=paper&mcVersion=1.21.4", 502, "Unknown loader type: paper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = call("GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text, c.text);
  }
  // The replies after the first came from the kept manifest, rendered once.
  EXPECT_EQ(upstream_.requests("/mc/game/version_manifest_v2.json"), 1);
  // Spelling out the default must give the same bytes as leaving the parameter away.
  EXPECT_EQ(call("GET", "/api/versions/minecraft?snapshots=false").text, cases.front().text);
}

TEST_F(AppVersionsTest, AnUnreachableManifestIsABadGateway) {
  // The catalogue is left as start-up builds it, so its request goes to the fixture's closed proxy
  // port and fails at once.
  start_signed_in();
  auto reply = call("GET", "/api/versions/minecraft");
  EXPECT_EQ(reply.status, 502);
  // Only the start is fixed; what follows is the detail of the failed request, which can vary.
  EXPECT_TRUE(reply.text.starts_with("Failed to fetch Mojang manifest: ")) << reply.text;
}

}  // namespace
}  // namespace dravik::tests
