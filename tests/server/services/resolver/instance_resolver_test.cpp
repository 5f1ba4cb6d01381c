/*
 * Checks which instance a text segment resolves to, and that a manifest provider gives up once its
 * lookup is gone. Both run against an in-memory lookup that scans a list and returns a copy of the
 * first match. The resolver tests build it on the stack and pass it by reference. The provider
 * test needs it owned by a shared_ptr, because the provider is handed a weak pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/instance/instance_lookup.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/services/resolver/instance_resolver.hpp"

namespace dravik::server::services::resolver {
namespace {

using core::model::InstanceConfig;
using core::model::InstanceError;

// Records in id order and nothing else: what the services may read of the
// registry, so they are tested without one.
class FakeLookup : public instance::InstanceLookup, public std::enable_shared_from_this<FakeLookup> {
 public:
  // The active instance is given as an id and looked up on each call, so an id with no record
  // behaves as if none were active.
  FakeLookup(std::vector<InstanceConfig> instances, std::optional<std::string> active)
      : instances_(std::move(instances)), active_(std::move(active)) {}

  const std::filesystem::path& instances_dir() const override { return dir_; }
  std::expected<InstanceConfig, InstanceError> get_instance(std::string_view id) const override {
    for (const auto& instance : instances_) {
      if (instance.id == id) return instance;
    }
    return std::unexpected(InstanceError::not_found(std::string(id)));
  }
  std::vector<InstanceConfig> list_instances() const override { return instances_; }
  std::optional<InstanceConfig> find_instance_by_internal_port(std::int32_t port) const override {
    return find([port](const InstanceConfig& c) { return c.internal_mc_port == port; });
  }
  std::optional<InstanceConfig> find_instance_by_external_port(std::int32_t port) const override {
    // Zero marks a record without an external port, as beta and gamma have below. Without the
    // first test, a search for port 0 would return such a record.
    return find([port](const InstanceConfig& c) { return c.external_mc_port > 0 && c.external_mc_port == port; });
  }
  std::optional<InstanceConfig> active_instance() const override {
    if (!active_) return std::nullopt;
    auto found = get_instance(*active_);
    if (!found) return std::nullopt;
    return *found;
  }
  // This pointer is empty unless a shared_ptr owns the object, so a stack-built fake would look
  // expired to whoever receives it.
  std::weak_ptr<const instance::InstanceLookup> weak_lookup() const override { return weak_from_this(); }

 private:
  template <class Pred>
  std::optional<InstanceConfig> find(Pred pred) const {
    auto it = std::ranges::find_if(instances_, pred);
    if (it == instances_.end()) return std::nullopt;
    return *it;
  }

  std::filesystem::path dir_ = "/nonexistent/instances";
  std::vector<InstanceConfig> instances_;
  std::optional<std::string> active_;
};

InstanceConfig record(std::string id, std::string name, std::int32_t internal, std::int32_t external) {
  InstanceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.internal_mc_port = internal;
  config.external_mc_port = external;
  return config;
}

TEST(InstanceResolverTest, ASegmentNamesAPortThenAnIdThenAHostElseTheActiveInstance) {
  // Port 25566 is alpha's external and beta's internal port, so the first case fails if internal
  // ports are tried first. The active instance is gamma, which keeps the fallback distinct from
  // the alpha and beta matches.
  const FakeLookup lookup({record("alpha", "Alpha Hub", 30001, 25566), record("beta", "Beta", 25566, 0),
                           record("gamma", "Gamma", 30003, 0)},
                          "gamma");
  const struct {
    const char* segment;
    const char* expected;
  } cases[] = {
      {"25566", "alpha"},      // an external port wins over the same internal port
      {"30003", "gamma"},      // an internal port
      {"beta", "beta"},        // an id
      {"alpha-hub", "alpha"},  // a host name, by the instance's slug
      {"unknown", "gamma"},    // nothing matches: the active instance
      {" beta ", "beta"},      // trimmed first
  };
  for (const auto& c : cases) {
    auto found = resolve_instance_segment(lookup, c.segment);
    ASSERT_TRUE(found.has_value()) << c.segment;
    EXPECT_EQ(found->id, c.expected) << c.segment;
  }
}

TEST(InstanceResolverTest, NothingMatchesAndNoneIsActive) {
  const FakeLookup lookup({record("alpha", "Alpha", 30001, 0)}, std::nullopt);
  EXPECT_FALSE(resolve_instance_segment(lookup, "unknown").has_value());
}

TEST(InstanceBomStoreLookupTest, TheDefaultManifestEndsWithTheLookUp) {
  auto lookup = std::make_shared<FakeLookup>(std::vector{record("alpha", "Alpha", 30001, 0)}, std::nullopt);
  auto provider = instance_default_bom_provider(lookup->weak_lookup(), "alpha");
  EXPECT_TRUE(provider().has_value());
  // An unknown id still yields a callable provider; the failure shows when it is called.
  EXPECT_FALSE(instance_default_bom_provider(lookup->weak_lookup(), "missing")().has_value());
  // This drops the last owner and destroys the fake. The provider that returned a manifest a
  // moment ago must now return nothing, which shows that it kept no owning reference to the
  // lookup.
  lookup.reset();
  EXPECT_FALSE(provider().has_value());
}

}  // namespace
}  // namespace dravik::server::services::resolver
