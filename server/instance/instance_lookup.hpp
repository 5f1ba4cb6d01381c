#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/instance_config.hpp"
#include "core/model/instance_error.hpp"

namespace dravik::server::instance {

// What the services read of the instance registry: its records, never its
// processes or changes. InstanceManager is the one implementation; services
// depend on this, so they never include the registry itself.
class InstanceLookup {
 public:
  virtual ~InstanceLookup() = default;

  virtual const std::filesystem::path& instances_dir() const = 0;
  virtual std::expected<core::model::InstanceConfig, core::model::InstanceError> get_instance(
      std::string_view id) const = 0;
  // In id order.
  virtual std::vector<core::model::InstanceConfig> list_instances() const = 0;
  virtual std::optional<core::model::InstanceConfig> find_instance_by_internal_port(std::int32_t port) const = 0;
  virtual std::optional<core::model::InstanceConfig> find_instance_by_external_port(std::int32_t port) const = 0;
  virtual std::optional<core::model::InstanceConfig> active_instance() const = 0;
  // For readers that outlive the call (a manifest's default): none once the
  // registry is gone.
  virtual std::weak_ptr<const InstanceLookup> weak_lookup() const = 0;
};

}  // namespace dravik::server::instance
