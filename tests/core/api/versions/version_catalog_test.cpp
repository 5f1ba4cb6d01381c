/*
 * Drives a VersionCatalog against canned HTTP answers and a hand-moved clock, and judges it both
 * by what it returns and by how many requests reached a path. The fixture fills the upstream with
 * one small document per source and hands its own clock value to the catalog. A test then asks,
 * moves the clock or swaps a document, and asks again. Ages and request counts thus come out
 * exact, with no real waiting.
 */
#include "core/api/versions/version_catalog.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/canned_upstream.hpp"

namespace dravik::core::api::versions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kManifestPath = "/mc/game/version_manifest_v2.json";
constexpr std::string_view kPromotionsPath = "/net/minecraftforge/forge/promotions_slim.json";
constexpr std::string_view kMavenPath = "/releases/net/neoforged/neoforge/maven-metadata.xml";

class VersionCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.put(std::string(kManifestPath),
                  R"({"versions":[{"id":"1.21.4","type":"release","releaseTime":"2024-12-03T10:12:57+00:00"},
                                   {"id":"24w14a","type":"snapshot","releaseTime":"x"}]})");
    upstream_.put(std::string(kPromotionsPath), R"({"promos":{"1.20.1-recommended":"47.2.0","1.21-latest":"51.0.1"}})");
    upstream_.put(std::string(kMavenPath), "<version>21.1.77</version>\n<version>21.1.9</version>\n");
    upstream_.put("/v2/versions/loader/1.21.4", R"([{"loader":{"version":"0.16.9"}}])");
    upstream_.put("/v3/versions/loader/1.21.4", R"([{"loader":{"version":"0.27.1"}}])");
  }

  // The clock lambda captures the fixture, so changing now_ later also moves the time for a
  // catalog already built. The catalog must not outlive the fixture.
  VersionCatalog catalog() {
    return VersionCatalog(VersionCatalogOptions{.http = upstream_.client_options(), .now = [this] { return now_; }});
  }

  tests::CannedUpstream upstream_;
  Clock::time_point now_ = Clock::time_point(1000h);
};

TEST_F(VersionCatalogTest, KeepsMojangForgeAndNeoForgeForTenMinutes) {
  auto versions = catalog();
  struct Step {
    std::chrono::milliseconds later;
    int expected_requests;
  };
  const std::vector<std::pair<std::string, std::function<bool(VersionCatalog&)>>> documents = {
      {std::string(kManifestPath), [](VersionCatalog& c) { return c.minecraft_versions(false).has_value(); }},
      {std::string(kPromotionsPath), [](VersionCatalog& c) { return c.loader_versions("forge", "1.20.1").has_value(); }},
      {std::string(kMavenPath), [](VersionCatalog& c) { return c.loader_versions("neoforge", "1.21.1").has_value(); }},
  };
  for (const auto& [path, ask] : documents) {
    SCOPED_TRACE(path);
    // Taken anew for each document, because the previous one left now_ 600.1 s further on. Steps
    // are offsets from this start, not from each other.
    const auto start = now_;
    // The first ask fetches, and at 599.9 s that copy still serves. An age of exactly 600 s
    // already counts as too old, giving request two. At 600.1 s the copy is only 0.1 s old, so the
    // count stays at 2.
    for (const auto& step : std::vector<Step>{{0ms, 1}, {599'900ms, 1}, {600'000ms, 2}, {600'100ms, 2}}) {
      now_ = start + step.later;
      ASSERT_TRUE(ask(versions));
      EXPECT_EQ(upstream_.requests(path), step.expected_requests) << step.later.count();
    }
  }
  // Fabric and Quilt are asked every time.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(versions.loader_versions(" Fabric ", "1.21.4"));
  EXPECT_EQ(upstream_.requests("/v2/versions/loader/1.21.4"), 2);
  // The NeoForge round moved the clock another 600.1 s, so the Forge copy is now 600.2 s old. The
  // next ask fetches once, and the one for 1.21 is served from that same copy.
  const int forge_before = upstream_.requests(std::string(kPromotionsPath));
  ASSERT_TRUE(versions.loader_versions("forge", "1.20.1"));
  EXPECT_EQ(versions.loader_versions("forge", "1.21")->versions, (std::vector<std::string>{"51.0.1"}));
  EXPECT_EQ(upstream_.requests(std::string(kPromotionsPath)), forge_before + 1)
      << "one document serves every game version";
}

TEST_F(VersionCatalogTest, AFailedRefreshIsAnErrorAndKeepsNothingStale) {
  auto versions = catalog();
  ASSERT_TRUE(versions.minecraft_versions(false));
  // An unfinished JSON object, so the refresh due at 600 s gets an answer but cannot parse it.
  upstream_.put(std::string(kManifestPath), "{");
  now_ += 600s;
  auto failed = versions.minecraft_versions(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to parse Mojang manifest: ")) << failed.error();
  // Neither the old list nor the failure is kept: this ask goes upstream again, which makes three
  // requests with the first success and the failed refresh.
  EXPECT_FALSE(versions.minecraft_versions(false));
  EXPECT_EQ(upstream_.requests(std::string(kManifestPath)), 3);
}

TEST_F(VersionCatalogTest, AnswersAndRefusalsPerLoader) {
  auto versions = catalog();
  struct Case {
    std::string loader;
    std::string mc;
    std::string error;  // empty: success
    std::vector<std::string> listed;
  };
  // Loader names are trimmed and matched in any case, so "  " leaves nothing after the colon. The
  // game version is taken as given: " 1.21.4" succeeds with an empty list and comes back with its
  // space.
  const std::vector<Case> cases = {
      {"quilt", "1.21.4", "", {"0.27.1"}},
      {"FABRIC", "1.21.4", "", {"0.16.9"}},
      {"fabric", "1.99", "Fabric meta returned HTTP 404 Not Found", {}},
      {"fabric", " 1.21.4", "", {}},
      {"paper", "1.21.4", "Unknown loader type: paper", {}},
      {"  ", "1.21.4", "Unknown loader type: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader + "/" + c.mc);
    auto list = versions.loader_versions(c.loader, c.mc);
    if (!c.error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), c.error);
      continue;
    }
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->versions, c.listed);
    EXPECT_EQ(list->mc_version, c.mc);
  }
  // Vanilla needs no upstream: the total stays the same, and the recommended version is present
  // but empty.
  const int before = upstream_.total_requests();
  auto vanilla = versions.loader_versions("vanilla", "1.21.4");
  ASSERT_TRUE(vanilla);
  EXPECT_EQ(vanilla->recommended, "");
  EXPECT_EQ(upstream_.total_requests(), before);
}

}  // namespace
}  // namespace dravik::core::api::versions
