/*
 * Turns the text of config.json into a ServerConfig and back, and supplies the defaults, the port
 * check and the save to disk. Reading and normalising are separate steps: parse_server_config does
 * not call normalize_server_config, so a caller who wants empty texts filled and the loader type
 * settled has to run it afterwards. The port range is likewise tested only by check_server_ports,
 * and saving writes the record exactly as it is passed.
 */
#include "server/config/server_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.hpp"
#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace dravik::server::config {
namespace {

namespace json = core::json;
using core::model::LoaderType;

constexpr mode_t kConfigFileMode = 0600;
constexpr std::int32_t kLowestPort = 1;
constexpr std::int32_t kHighestPort = 65535;

// One table serves both directions: read_server_config matches the text of executionDriver against
// it and execution_driver_name looks names up in it. A new driver therefore needs its entry here
// to be both readable and writable.
constexpr auto kDrivers = json::variants<ExecutionDriverKind>(
    {{"native", ExecutionDriverKind::native}, {"docker", ExecutionDriverKind::docker}});

// Reading starts from a default CloudConfig, so the initialisers in the header, such as 10 for the
// heartbeat, stand for keys that are left out.
json::Result<CloudConfig> read_cloud_config(const json::Node& node) {
  CloudConfig cloud;
  json::ObjectReader reader{"CloudConfig", node};
  reader.defaulted("enabled", cloud.enabled);
  reader.defaulted("nodeId", cloud.node_id);
  reader.defaulted("centralApiUrl", cloud.central_api_url);
  reader.defaulted("internalApiSecret", cloud.internal_api_secret);
  reader.defaulted("heartbeatIntervalSecs", cloud.heartbeat_interval_secs);
  return reader.finish(cloud);
}

json::Result<ServerConfig> read_server_config(const json::Node& node) {
  ServerConfig config;
  json::ObjectReader reader{"ServerConfig", node};
  // Required members come first: a missing one is reported in this order.
  reader.required("webPort", config.web_port);
  reader.required("mcPort", config.mc_port);
  reader.required("publicPort", config.public_port);
  reader.required("serverTitle", config.server_title);
  reader.required("minecraftVersion", config.minecraft_version);
  reader.required("modLoader", config.mod_loader, core::model::read_mod_loader_info);
  reader.required("javaArgs", config.java_args);
  reader.required("autoStartServer", config.auto_start_server);
  reader.required("curseforgeApiKey", config.curseforge_api_key);
  // From here on a key may be missing, so a shorter config.json still loads, with the proxy on,
  // the native driver and a default cloud block.
  reader.defaulted("httpProxy", config.http_proxy);
  reader.defaulted("executionDriver", config.execution_driver, kDrivers);
  reader.defaulted("cloud", config.cloud, read_cloud_config);
  return reader.finish(config);
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the file.
nlohmann::ordered_json cloud_json(const CloudConfig& cloud) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["enabled"] = cloud.enabled;
  object["nodeId"] = cloud.node_id;
  object["centralApiUrl"] = cloud.central_api_url;
  object["internalApiSecret"] = cloud.internal_api_secret;
  object["heartbeatIntervalSecs"] = cloud.heartbeat_interval_secs;
  return object;
}

void fill_if_empty(std::string& text, std::string_view fallback) {
  if (text.empty()) text = fallback;
}

// An empty type becomes "fabric" and a recognised one its canonical name, both with the version
// kept. Only the fallback to vanilla drops the version.
void normalize_mod_loader(core::model::ModLoaderInfo& loader) {
  if (loader.type.empty()) {
    loader.type = kDefaultModLoaderType;
    return;
  }
  if (const auto type = core::model::parse_loader_type(loader.type)) {
    loader.type = core::model::loader_type_name(*type);
    return;
  }
  // A loader this panel cannot install runs as a plain server.
  loader.type = core::model::loader_type_name(LoaderType::vanilla);
  // The version was meant for the loader just replaced and says nothing about a vanilla server.
  loader.version.clear();
}

}  // namespace

ServerConfig default_server_config() {
  ServerConfig config;
  normalize_server_config(config);
  return config;
}

void normalize_server_config(ServerConfig& config) {
  fill_if_empty(config.server_title, kDefaultServerTitle);
  fill_if_empty(config.minecraft_version, kDefaultMinecraftVersion);
  normalize_mod_loader(config.mod_loader);
  fill_if_empty(config.java_args, kDefaultJavaArgs);
}

json::Result<ServerConfig> parse_server_config(std::string_view text) {
  return json::read_text(text, read_server_config);
}

// Checks the ports in the order listed and reports only the first one out of range. Equal ports
// are not compared here.
std::expected<void, std::string> check_server_ports(const ServerConfig& config) {
  const std::pair<std::string_view, std::int32_t> ports[] = {
      {"webPort", config.web_port}, {"mcPort", config.mc_port}, {"publicPort", config.public_port}};
  for (const auto& [name, port] : ports) {
    // The ports are held as 32-bit signed numbers, so -1 or 70000 arrives here unwrapped and can
    // be quoted as it was entered; 0 is refused as well.
    if (port < kLowestPort || port > kHighestPort) {
      return std::unexpected(fmt::format("{} {} is outside {}-{}", name, port, kLowestPort, kHighestPort));
    }
  }
  return {};
}

// The keys must match those in read_server_config, or a saved value would not be found on the next
// load.
std::string serialize_server_config(const ServerConfig& config) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["webPort"] = config.web_port;
  object["mcPort"] = config.mc_port;
  object["publicPort"] = config.public_port;
  object["serverTitle"] = config.server_title;
  object["minecraftVersion"] = config.minecraft_version;
  object["modLoader"] = core::model::write_mod_loader_info(config.mod_loader);
  object["javaArgs"] = config.java_args;
  object["autoStartServer"] = config.auto_start_server;
  object["curseforgeApiKey"] = config.curseforge_api_key;
  object["httpProxy"] = config.http_proxy;
  object["executionDriver"] = execution_driver_name(config.execution_driver);
  object["cloud"] = cloud_json(config.cloud);
  return json::to_pretty(object);
}

std::expected<void, std::error_code> write_config_file(const std::filesystem::path& path,
                                                       const ServerConfig& config) {
  return core::fs::write_file_atomic(path, serialize_server_config(config), kConfigFileMode);
}

// Wraps write_config_file and turns its error code into a sentence that names the path.
std::expected<void, std::string> save_server_config(const std::filesystem::path& path, const ServerConfig& config) {
  if (auto written = write_config_file(path, config); !written) {
    return std::unexpected(fmt::format("Could not write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

std::string_view execution_driver_name(ExecutionDriverKind kind) { return kDrivers.name_of(kind); }

}  // namespace dravik::server::config
