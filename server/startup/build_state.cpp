#include "server/startup/build_state.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/backup/lz4_frame_writer.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/log/logging.hpp"
#include "server/auth/jwt_secret.hpp"
#include "server/auth/password_hasher.hpp"
#include "server/config/data_dir.hpp"
#include "server/config/outgoing_http.hpp"
#include "server/config/overrides.hpp"
#include "server/config/signing_key.hpp"
#include "server/installer/upstream_installer.hpp"
#include "server/instance/deleted_folders.hpp"
#include "server/instance/instance_folder.hpp"
#include "server/process/docker_driver/docker_driver.hpp"
#include "server/process/legacy_server.hpp"
#include "server/process/process_start.hpp"
#include "server/process/server_console.hpp"
#include "server/services/backups/backup_recovery.hpp"
#include "server/services/backups/backup_service.hpp"
#include "server/services/backups/lifecycle_instance_holder.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/import/import_staging.hpp"
#include "server/services/manifest/bom_title.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/services/preview/engine_properties.hpp"
#include "server/services/preview_session/warm_session_manager.hpp"

namespace dravik::server::startup {
namespace {

constexpr const char* kDataDirVariable = "TOVRIN_DATA_DIR";
constexpr const char* kAuditFileName = "audit.log";
// Blocking work of request handlers and services: enough threads that slow
// disks or outside services do not hold everything up, and a queue bound so
// a burst is refused instead of piling up.
constexpr std::size_t kWorkerQueueCapacity = 1024;
// Headless engines the host runs at once; each is a whole game server.
constexpr std::size_t kEngineHostLimit = 2;
constexpr std::size_t kEngineQueueCapacity = 16;
// The world map's tile renders.
constexpr std::size_t kTileThreads = 2;
constexpr std::size_t kTileQueue = 64;
constexpr const char* kDockerHostVariable = "DOCKER_HOST";
constexpr const char* kShaderpacksFolder = "shaderpacks";
constexpr const char* kResourcepacksFolder = "resourcepacks";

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

// Docker when configured (or asked for in the environment) and its socket is
// there; the registry hands the driver to every server it starts.
config::ExecutionDriverKind choose_execution_driver(const config::ConfigStore& store, const config::EnvLookup& env,
                                                    instance::InstanceManager& instances) {
  auto wanted = config::execution_driver_from_env(store.current_server_config().execution_driver, env);
  if (wanted != config::ExecutionDriverKind::docker) return config::ExecutionDriverKind::native;
  auto log = core::log::logger("dravik_server");
  const auto docker_host = config::utf8_env(env, kDockerHostVariable);
  auto driver = process::docker::connect_docker_driver(docker_host ? std::optional<std::string_view>(*docker_host)
                                                                   : std::nullopt);
  if (!driver) {
    log->warn("Failed to initialize Docker driver ({}); falling back to native execution", driver.error());
    return config::ExecutionDriverKind::native;
  }
  log->info("Docker execution driver initialized for container orchestration");
  instances.attach_execution_driver(std::move(*driver));
  return config::ExecutionDriverKind::docker;
}

// The platform clients' own settings with the operator's CA bundle, so a
// deployment behind an intercepting proxy reaches the platforms too.
void make_platform_clients(AppState& state) {
  auto modrinth = core::api::modrinth::Client::default_options();
  modrinth.ca_info = state.outgoing_options.ca_info;
  state.modrinth = std::make_shared<const core::api::modrinth::Client>(std::move(modrinth));
  auto curseforge = core::api::curseforge::Client::default_options();
  curseforge.ca_info = state.outgoing_options.ca_info;
  state.curseforge = std::make_shared<const core::api::curseforge::Client>(state.curseforge_api_key, std::move(curseforge));
}

// The legacy server keeps its mods and packs in the data directory, beside its bom.json.
void make_legacy_contexts(AppState& state) {
  const auto& data_dir = state.config->data_dir();
  state.legacy_mods = services::ModsContext{.mods_dir = state.config->mods_dir(),
                                            .store = state.bom,
                                            .curseforge_api_key = state.curseforge_api_key,
                                            .modrinth = state.modrinth,
                                            .curseforge = state.curseforge,
                                            .downloads = state.outgoing_client};
  state.legacy_packs = services::PacksContext{.shaderpacks_dir = data_dir / kShaderpacksFolder,
                                              .resourcepacks_dir = data_dir / kResourcepacksFolder,
                                              .store = state.bom,
                                              .curseforge_api_key = state.curseforge_api_key,
                                              .modrinth = state.modrinth,
                                              .curseforge = state.curseforge,
                                              .downloads = state.outgoing_client};
}

// A panel killed mid-write leaves the file it was about to rename into place;
// none is ever finished, so they go before anything reads the folder. What a
// delete set aside goes whole in the background: a walk of a tree of any size
// would hold the start. The backups folder and its folder per instance are
// the panel's own, where a cut backup leaves an archive-sized temporary:
// swept on whatever disk they are mounted.
void remove_temporaries(const std::filesystem::path& data_dir) {
  const auto deleted_folder = [](const std::filesystem::path& rel) {
    return rel.parent_path() == instance::kInstancesFolder && instance::is_deleted_folder_name(rel.filename().native());
  };
  const auto backups_folder = [backups = std::filesystem::path(services::kBackupsFolderName)](
                                  const std::filesystem::path& rel) {
    return rel == backups || rel.parent_path() == backups;
  };
  if (const auto removed = core::fs::remove_temporaries_beneath(data_dir, 32, deleted_folder, backups_folder);
      removed > 0) {
    core::log::logger("dravik_server")->info("Removed {} unfinished temporary files from {}", removed,
                                                      data_dir.string());
  }
}

// Files a crash left on their way in are never finished: they go before
// anything could write there again.
void remove_incoming_leftovers(const AppState& state) {
  services::remove_incoming_leftovers(services::incoming_dir_beside(state.config->mods_dir()));
  for (const auto& instance : state.instances->list_instances()) {
    services::remove_incoming_leftovers(services::incoming_dir_beside(state.instances->instances_dir() / instance.id / "mods"));
  }
}

// Renders are background work: under a full machine the request threads
// come first, so a map being drawn never slows logins and the API down.
void lower_own_priority() {
  constexpr int kRenderNice = 10;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRenderNice);
}

// World generations: the engine table, its pool, the map tiles' pool and
// what a generation needs. A panel that died mid-run left an instance's server.properties stashed;
// it is put back before anything can start that instance. Under the Docker
// driver the services refuse every engine.
void make_preview_services(AppState& state, config::ExecutionDriverKind driver) {
  services::preview::restore_stashed_properties(*state.instances->properties_locks(),
                                                state.instances->instances_dir());
  state.engines = services::preview::EngineTable::create(kEngineHostLimit);
  state.engine_workers = std::make_shared<core::concurrency::WorkerPool>(kEngineHostLimit, kEngineQueueCapacity);
  state.tile_workers = std::make_shared<core::concurrency::WorkerPool>(kTileThreads, kTileQueue, lower_own_priority);
  auto preview = std::make_shared<services::preview::PreviewServices>();
  preview->instances = state.instances;
  preview->installer = state.lifecycle->services().installer;
  preview->properties_locks = state.instances->properties_locks();
  preview->engines = state.engines;
  preview->installers_cache_dir = state.instances->installers_cache_dir();
  preview->execution_driver = driver;
  state.preview = std::move(preview);
  state.preview_sessions = services::preview_session::WarmSessionManager::create(
      state.preview, services::preview_session::steady_session_clock(state.delayed_calls));
}

// Runs and restores hold, stop and start instances through the lifecycle.
std::shared_ptr<services::BackupService> make_backup_service(const AppState& state) {
  services::BackupRunOptions options;
  options.holder = std::make_shared<services::LifecycleInstanceHolder>(state.lifecycle);
  options.compression_workers = core::backup::default_lz4_workers();
  return std::make_shared<services::BackupService>(state.config->data_dir(), state.instances,
                                                   services::BackupMillisClock{}, std::move(options));
}

std::size_t worker_thread_count() {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores * 4, 8, 64);
}

// A rename re-titles the instance's manifest through its store, which
// builds the default from the instance's current record when needed; a
// deletion drops the store.
void wire_manifest_title(instance::InstanceManager& instances, std::shared_ptr<services::BomStoreRegistry> stores) {
  std::weak_ptr<instance::InstanceManager> registry = instances.weak_from_this();
  instances.set_rename_hook([registry, stores](const std::string& id, const std::string& new_name) {
    auto manager = registry.lock();
    if (!manager) return;
    services::update_bom_title(*stores, manager->instances_dir() / id, new_name,
                               services::instance_default_bom_provider(manager, id));
  });
  // A deleted instance's store goes too; a later instance of the same id starts afresh.
  instances.set_removal_hook([registry, stores](const std::string& id) {
    if (auto manager = registry.lock()) stores->forget(services::instance_bom_path(manager->instances_dir() / id));
  });
}

// Uploads a crash left in the staging root were never analysed; import
// folders themselves expire on their own schedule.
void remove_upload_leftovers(const std::filesystem::path& staging_root) {
  const auto log = core::log::logger(services::kImportLogTarget);
  std::error_code error;
  for (std::filesystem::directory_iterator it(staging_root, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->path().filename().string().starts_with(services::kUploadFilePrefix)) continue;
    if (!std::filesystem::is_regular_file(it->symlink_status(entry_error))) continue;
    if (std::filesystem::remove(it->path(), entry_error)) {
      log->info("Removed left-over upload {}", it->path().string());
    } else if (entry_error) {
      log->warn("Could not remove left-over upload {}: {}", it->path().string(), entry_error.message());
    }
  }
}

}  // namespace

std::expected<BuiltState, std::string> build_app_state(const config::EnvLookup& env,
                                                       const BuildOverrides& overrides) {
  BuiltState built;
  AppState& state = built.state;

  auto store = open_config_store(env);
  if (!store) return std::unexpected(store.error());
  state.config = *store;
  const auto& data_dir = state.config->data_dir();
  remove_temporaries(data_dir);
  services::recover_interrupted_backups(data_dir);

  state.curseforge_api_key = resolve_curseforge_key(*state.config, env);

  std::shared_ptr<const auth::PasswordHasher> hasher = overrides.hasher;
  if (!hasher) {
    auto bcrypt = auth::BcryptHasher::create();
    if (!bcrypt) return std::unexpected(bcrypt.error());
    hasher = *bcrypt;
  }
  auto users = auth::UserStore::open(data_dir, auth::UserStoreOptions{.hasher = hasher});
  if (!users) return std::unexpected(users.error());
  state.users = *users;

  if (auto created = config::create_private_folder(data_dir); !created) {
    return std::unexpected(created.error());
  }
  if (auto secret = auth::JwtUtil::initialize(data_dir); !secret) {
    return std::unexpected(secret.error());
  }

  state.shutdown_gate = std::make_shared<runtime::ShutdownGate>();
  state.console = process::new_server_console(std::nullopt);
  state.process = process::new_legacy_process_manager(*state.config, state.console);
  state.outgoing_options = config::outgoing_http_options(env);
  process::ProcessServices services;
  services.installer = std::make_shared<installer::UpstreamInstaller>(installer::InstallerSettings{
      .http = state.outgoing_options,
      .java = installer::JavaSearch{.env = env},
      .installer_limit = services.timings.installer_limit,
  });
  // The legacy server's start and the settings endpoint share one file.
  services.properties_locks = std::make_shared<process::PropertiesLocks>();

  auto signing_key = config::load_signing_key(*state.config);
  if (!signing_key) return std::unexpected(signing_key.error());
  state.signing_key = *signing_key;

  state.workers = std::make_shared<core::concurrency::WorkerPool>(worker_thread_count(), kWorkerQueueCapacity);
  instance::InstanceManagerOptions registry_options;
  registry_options.config = state.config;
  registry_options.legacy_console = state.console;
  registry_options.workers = state.workers;
  registry_options.properties_locks = services.properties_locks;
  auto instances = instance::new_instance_manager(std::move(registry_options));
  if (!instances) return std::unexpected(instances.error());
  state.instances = *instances;
  state.instances->attach_signing_key(state.signing_key);
  built.choices.driver = choose_execution_driver(*state.config, env, *state.instances);
  state.lifecycle = std::make_shared<instance::InstanceLifecycle>(state.instances, services, state.shutdown_gate);

  state.backups = make_backup_service(state);
  make_preview_services(state, built.choices.driver);

  state.bom_stores = std::make_shared<services::BomStoreRegistry>(state.signing_key, state.workers);
  state.bom = state.bom_stores->store_for(state.config->bom_path());
  wire_manifest_title(*state.instances, state.bom_stores);

  auto imports = services::ImportService::create(data_dir, state.instances, state.bom_stores);
  if (!imports) {
    return std::unexpected(fmt::format("Could not create the import staging folder {}: {}",
                                       (data_dir / services::kStagingFolderName).string(), imports.error().message()));
  }
  state.imports = *imports;
  remove_upload_leftovers(state.imports->staging_root());

  auto sessions = auth::SessionStore::open(data_dir);
  if (!sessions) return std::unexpected(sessions.error());
  state.sessions = *sessions;
  state.login_limiter = std::make_shared<auth::RateLimiter>(auth::kLoginLimit);
  state.wake_limiter = std::make_shared<auth::RateLimiter>(auth::kWakeLimit);
  state.join_tickets = std::make_shared<tickets::JoinTicketStore>(auth::system_clock());
  state.credential_workers = std::make_shared<auth::CredentialWorkers>();

  state.audit = std::make_shared<audit::AuditLog>(data_dir / kAuditFileName);
  state.outgoing_client = std::make_shared<core::net::HttpClient>(state.outgoing_options);
  make_platform_clients(state);
  make_legacy_contexts(state);
  remove_incoming_leftovers(state);
  auto catalog_http = state.outgoing_options;
  catalog_http.total_timeout = core::api::versions::kCatalogRequestTimeout;
  state.versions = std::make_shared<core::api::versions::VersionCatalog>(
      core::api::versions::VersionCatalogOptions{.http = std::move(catalog_http)});
  return built;
}

}  // namespace dravik::server::startup
