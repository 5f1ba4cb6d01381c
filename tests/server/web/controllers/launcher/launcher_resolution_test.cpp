// Which instance the launcher routes answer for: Host header and leading
// segment, read back through the status object's instanceId.
#include <gtest/gtest.h>

#include "core/model/instance_config.hpp"
#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

class LauncherResolutionTest : public LauncherAppFixture {
 protected:
  void SetUp() override {
    add("alpha", "Alpha", 30001, 31001);
    add("bravo", "Bravo Server", 30002, 31002, "play");
    add("40000", "Numbers", 30003, 31003);
    add("charlie", "Charlie", 40000, 31004);
    start_app();
  }

  void add(const std::string& id, const std::string& name, int internal, int external,
           std::optional<std::string> subdomain = std::nullopt) {
    core::model::InstanceConfig config;
    config.id = id;
    config.name = name;
    config.minecraft_version = "1.20.1";
    config.internal_mc_port = internal;
    config.external_mc_port = external;
    config.subdomain = std::move(subdomain);
    dir_.write("data/instances/" + id + "/instance.json", core::model::serialize_instance_config(config));
  }

  // The instanceId answered, "legacy" for the legacy form.
  std::string answered(std::string_view path, std::optional<std::string> host) {
    const auto reply = send("GET", path, std::move(host));
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.json().value("instanceId", std::string("legacy"));
  }
};

TEST_F(LauncherResolutionTest, HostHeader) {
  ASSERT_EQ(state_.instances->active_instance_id(), "40000");
  const struct {
    std::optional<std::string> host;
    const char* expected;
  } cases[] = {
      {std::nullopt, "legacy"},
      {"nomatch.example.com", "40000"},   // nothing matches: the active instance
      {"anything:31002", "bravo"},        // name:E
      {"anything:30001", "alpha"},        // name:I
      {"x:40000", "charlie"},             // internal port
      {"play.example.com", "bravo"},      // subdomain, first label
      {"alpha:abc", "alpha"},             // no port: the host name
      {"bravo:99999999999", "bravo"},     // port text past 32 bits
      {"[::1]:31002", "bravo"},
      {"[::1]", "40000"},
      {"[::1:31002", "40000"},            // no closing bracket: no port
      {":31001", "alpha"},
      {"charlie:", "charlie"},
      {"::1", "40000"},                   // port text "1", host name ":"
      {"nomatch:-1", "40000"},
      {"Bravo-Server", "bravo"},          // the name's slug
      {"caf\xc3\xa9", "legacy"},          // bytes past ASCII: as if absent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answered("/status", c.host), c.expected) << (c.host ? *c.host : "<none>");
  }

  // The owner of the public port comes before the active instance.
  const int public_port = state_.config->current_server_config().public_port;
  ASSERT_TRUE(state_.instances->modify_instance(
      "alpha", [public_port](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
        config.external_mc_port = public_port;
        return {};
      }));
  EXPECT_EQ(answered("/status", "nomatch.example.com"), "alpha");
  EXPECT_EQ(answered("/status", "nomatch:31003"), "40000");
}

TEST_F(LauncherResolutionTest, LeadingSegment) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/31002/status", "bravo"},   {"/+31002/status", "bravo"}, {"/%2031002%20/status", "bravo"},
      {"/30001/status", "alpha"},   {"/alpha/status", "alpha"},  {"/40000/status", "charlie"},  // ports first
      {"/play/status", "bravo"},    {"/-1/status", "40000"},     {"/nothing/status", "40000"},
      {"/charlie/status", "charlie"},
  };
  for (const auto& c : cases) EXPECT_EQ(answered(c.path, "nomatch.example.com"), c.expected) << c.path;
}

}  // namespace
}  // namespace dravik::tests
