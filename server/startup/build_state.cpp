#include "server/startup/build_state.hpp"

#include "core/log/logging.hpp"
#include "server/auth/jwt_secret.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/overrides.hpp"
#include "server/config/signing_key.hpp"

namespace dravik::server::startup {
namespace {

constexpr const char* kDataDirVariable = "TOVRIN_DATA_DIR";
constexpr const char* kAuditFileName = "audit.log";
// No container engine is wired into this build yet.
constexpr const char* kDockerUnavailable = "Docker driver not available";

std::expected<std::shared_ptr<config::ConfigStore>, std::string> open_config_store(
    const config::EnvLookup& env) {
  std::optional<std::filesystem::path> data_dir_override;
  if (auto value = config::utf8_env(env, kDataDirVariable)) data_dir_override = *value;
  return config::load_server_config(data_dir_override);
}

std::string resolve_curseforge_key(const config::ConfigStore& store, const config::EnvLookup& env) {
  auto key = config::resolve_curseforge_api_key(store, env);
  auto log = core::log::logger("dravik_server");
  if (!key.empty()) {
    log->info("CurseForge API integration active");
  } else {
    log->warn("No CurseForge API key configured (CurseForge search disabled)");
  }
  return key;
}

config::ExecutionDriverKind choose_execution_driver(const config::ConfigStore& store,
                                                    const config::EnvLookup& env) {
  auto wanted = config::execution_driver_from_env(store.current_server_config().execution_driver, env);
  if (wanted == config::ExecutionDriverKind::docker) {
    core::log::logger("dravik_server")
        ->warn("Failed to initialize Docker driver ({}); falling back to native execution", kDockerUnavailable);
  }
  return config::ExecutionDriverKind::native;
}

}  // namespace

std::expected<BuiltState, std::string> build_app_state(const config::EnvLookup& env) {
  BuiltState built;
  AppState& state = built.state;

  auto store = open_config_store(env);
  if (!store) return std::unexpected(store.error());
  state.config = *store;
  const auto& data_dir = state.config->data_dir();

  state.curseforge_api_key = resolve_curseforge_key(*state.config, env);

  if (auto created = config::create_private_folder(data_dir); !created) {
    return std::unexpected(created.error());
  }
  if (auto secret = auth::JwtUtil::initialize(data_dir); !secret) {
    return std::unexpected(secret.error());
  }

  auto signing_key = config::load_signing_key(*state.config);
  if (!signing_key) return std::unexpected(signing_key.error());
  state.signing_key = *signing_key;

  built.choices.driver = choose_execution_driver(*state.config, env);

  state.audit = std::make_shared<audit::AuditLog>(data_dir / kAuditFileName);
  state.outgoing_client = std::make_shared<core::net::HttpClient>(core::net::HttpClientOptions{});
  state.shutdown_gate = std::make_shared<runtime::ShutdownGate>();
  return built;
}

}  // namespace dravik::server::startup
