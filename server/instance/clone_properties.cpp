/*
 * Gives a freshly copied server.properties the clone's own port by reading the file, changing
 * entries in memory and writing it back. The lock is taken before the read and held until the
 * function returns, so another holder cannot change the file in between. Nothing is returned: a
 * clone goes on with the copied file when a step fails.
 */
#include "server/instance/clone_properties.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "core/log/logging.hpp"
#include "core/model/server_properties.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

constexpr const char* kPropertiesFile = "server.properties";
constexpr std::array<std::string_view, 2> kPortKeys = {"server-port", "query.port"};

}  // namespace

void rewrite_clone_ports(process::PropertiesLocks& locks, const std::filesystem::path& server_dir,
                         std::int32_t internal_port) {
  const auto server_properties = server_dir / kPropertiesFile;
  const auto lock = locks.lock(server_dir);
  if (!lock) {
    core::log::logger(kLogTarget)
        ->warn("Could not rewrite {:?}, leaving it as copied: {}", server_properties.string(), process::kPropertiesBusyMessage);
    return;
  }
  auto properties = core::model::read_server_properties(server_properties);
  if (!properties) {
    // A server that has never run may have no such file, so its absence is passed over without a
    // warning.
    if (properties.error() != std::errc::no_such_file_or_directory) {
      core::log::logger(kLogTarget)
          ->warn("Could not read {:?}, leaving it as copied: {}", server_properties.string(), properties.error().message());
    }
    return;
  }
  bool changed = false;
  const std::string port = std::to_string(internal_port);
  for (std::string_view key : kPortKeys) {
    if (!properties->value(key)) continue;
    // The setter stands left of the || on purpose: with the operands swapped, a changed first key
    // would short-circuit and leave query.port at the source's value.
    changed = core::model::set_server_property(*properties, key, port).has_value() || changed;
  }
  if (!changed) return;
  if (auto written = core::model::write_server_properties(*properties, server_properties); !written) {
    core::log::logger(kLogTarget)
        ->warn("Could not write {:?}, leaving it as copied: {}", server_properties.string(), written.error().message());
  }
}

}  // namespace dravik::server::instance
