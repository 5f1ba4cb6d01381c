#include "server/web/controllers/settings/legacy_server_properties.hpp"

#include <string>

#include "core/fs/atomic_file.hpp"
#include "core/model/java_properties.hpp"

namespace dravik::server::web::controllers::settings {
namespace {

namespace model = core::model;

constexpr mode_t kPropertiesFileMode = 0644;
constexpr std::string_view kPortKey = "server-port";
constexpr std::string_view kMotdKey = "motd";

model::ServerProperties initial_properties(const config::ServerConfig& config) {
  model::ServerProperties properties;
  // Both values pass the writer's checks: a decimal number and a one-line motd.
  (void)model::set_server_property(properties, kPortKey, std::to_string(config.mc_port));
  (void)model::set_server_property(properties, kMotdKey, motd_value(config.server_title));
  return properties;
}

}  // namespace

std::string motd_value(std::string_view title) {
  std::string value(title);
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // A "\u" the game could not decode would make it refuse the whole file.
  while (auto escape = model::find_malformed_unicode_escape(value)) value.insert(*escape, 1, '\\');
  if (!model::validate_property_value(value)) value += '\\';
  return value;
}

std::expected<model::ServerProperties, std::error_code> load_or_create_server_properties(
    const config::ConfigStore& store) {
  const auto& path = store.server_properties();
  auto existing = model::read_server_properties(path);
  if (existing || existing.error() != std::errc::no_such_file_or_directory) return existing;

  auto created = initial_properties(store.current_server_config());
  auto written = core::fs::write_file_exclusive(path, created.text(), kPropertiesFileMode);
  // Someone else created it meanwhile: theirs is the file, read it.
  if (!written && written.error() == std::errc::file_exists) return model::read_server_properties(path);
  if (!written) return std::unexpected(written.error());
  return created;
}

}  // namespace dravik::server::web::controllers::settings
