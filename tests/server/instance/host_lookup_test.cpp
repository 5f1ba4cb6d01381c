#include "server/instance/host_lookup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceConfig;

InstanceConfig instance(std::string id, std::string name, std::optional<std::string> subdomain = std::nullopt) {
  InstanceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.subdomain = std::move(subdomain);
  return config;
}

// In id order, as the registry lists them.
std::vector<InstanceConfig> registry() {
  return {
      instance("a1", "Creative World"),
      instance("b2", "My Server!"),
      instance("c3", "Lobby", "Survival"),
      instance("d4", "Ärger"),
      instance("e5", "Sub Shadow", "creative-world"),
  };
}

struct HostCase {
  std::string host;
  std::optional<std::string> id;
};

class HostLookupTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostLookupTable, FindsTheInstanceTheHostNames) {
  const auto& param = GetParam();
  const auto instances = registry();
  auto found = find_instance_by_hostname(instances, param.host);
  ASSERT_EQ(found.has_value(), param.id.has_value()) << param.host;
  if (found) {
    EXPECT_EQ(found->id, *param.id) << param.host;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostLookupTable,
    ::testing::Values(
        // Subdomain, letter case ignored, whole host or first label.
        HostCase{"survival", "c3"}, HostCase{"survival.example.org", "c3"}, HostCase{"SURVIVAL.Example.org", "c3"},
        // Slugs: each non-alphanumeric character is one dash, runs kept.
        HostCase{"my-server-.example.org", "b2"}, HostCase{"my-server", std::nullopt},
        HostCase{"creative-world", "a1"}, HostCase{"-rger.play.net", "d4"},
        // Ids, and white space and anything after a NUL are ignored.
        HostCase{"  B2.host  ", "b2"}, HostCase{std::string("c3\0junk", 7), "c3"},
        HostCase{std::string("\0c3", 3), std::nullopt},
        // The instance's own name beats a later subdomain that claims it too.
        HostCase{"creative-world.example.org", "a1"},
        // A port suffix stays part of the host, so only the first label can match.
        HostCase{"survival:25565", std::nullopt}, HostCase{"survival.x:25565", "c3"}, HostCase{":25565", std::nullopt},
        HostCase{"lobby", "c3"}, HostCase{"", std::nullopt}, HostCase{"   ", std::nullopt},
        HostCase{".survival", std::nullopt}, HostCase{"unknown.example.org", std::nullopt}));

TEST(HostLookup, SlugsFollowTheNameCharacterByCharacter) {
  EXPECT_EQ(instance_slug("  My Server!  "), "my-server-");
  EXPECT_EQ(instance_slug("Ärger im Büro"), "-rger-im-b-ro");
  EXPECT_EQ(instance_slug("a--b"), "a--b");
}

TEST(HostLookup, NameClaimedTwiceIsWarnedOnceAndTheFirstInIdOrderWins) {
  tests::LogCapture capture;
  // Names of their own: the warning is once per process.
  const std::vector<InstanceConfig> instances{instance("x1", "Hub"), instance("x2", "Other", "hub")};
  for (int i = 0; i < 3; ++i) {
    auto found = find_instance_by_hostname(instances, "hub.example.org");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "x1");
  }
  const auto lines = capture.lines();
  const std::string warning = "Host name 'hub' is claimed by instances x1 and x2; using x1";
  const auto first = lines.find(warning);
  ASSERT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find(warning, first + 1), std::string::npos) << lines;
  EXPECT_NE(lines.find("WARN"), std::string::npos) << lines;
}

}  // namespace
}  // namespace dravik::server::instance
