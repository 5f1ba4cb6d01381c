#pragma once

#include <memory>
#include <string>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/api/versions/version_catalog.hpp"
#include "core/concurrency/fair_timed_semaphore.hpp"
#include "core/concurrency/worker_pool.hpp"
#include "core/net/http_client.hpp"
#include "server/audit/audit_log.hpp"
#include "server/auth/credential_workers.hpp"
#include "server/auth/rate_limiter.hpp"
#include "server/auth/session_store.hpp"
#include "server/auth/user_store.hpp"
#include "server/config/config_store.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/process/process_manager.hpp"
#include "server/process/server_console.hpp"
#include "server/runtime/delayed_calls.hpp"
#include "server/runtime/shutdown_gate.hpp"
#include "server/services/backups/backup_service.hpp"
#include "server/services/branding/branding_image_check.hpp"
#include "server/services/import/import_service.hpp"
#include "server/services/live_map/forced_chunk_ledger.hpp"
#include "server/services/live_map/live_map_timings.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/manifest/bom_store_registry.hpp"
#include "server/services/mods/mods_context.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/services/preview/engine_table.hpp"
#include "server/services/preview/preview_generation.hpp"
#include "server/services/preview_session/preview_session_manager.hpp"
#include "server/tickets/join_ticket_store.hpp"

namespace dravik::server {

// The state every request handler receives a copy of. Members are shared
// handles (a copy shares the objects) except the key text. Each service
// guards its own state, so copies are used freely from any thread.
struct AppState {
  std::shared_ptr<config::ConfigStore> config;
  std::shared_ptr<auth::UserStore> users;
  std::shared_ptr<instance::InstanceManager> instances;
  // The legacy single server's console and process manager.
  std::shared_ptr<process::ServerConsole> console;
  std::shared_ptr<process::ProcessManager> process;
  // Starts and stops the servers of instances (blocking calls).
  std::shared_ptr<instance::InstanceLifecycle> lifecycle;
  // The instances' backups: listing, runs and restores (blocking calls).
  std::shared_ptr<services::BackupService> backups;
  // Every manifest store of the process, one per manifest file.
  std::shared_ptr<services::BomStoreRegistry> bom_stores;
  // The legacy single server's bom.json, taken from bom_stores.
  std::shared_ptr<services::BomStore> bom;
  // Uploaded server archives: analysis, commit into a new instance, discard
  // and expiry of their staging folders (blocking calls).
  std::shared_ptr<services::ImportService> imports;
  // Outgoing requests to outside services, with default settings.
  std::shared_ptr<core::net::HttpClient> outgoing_client;
  // What every outgoing client starts from (the operator's CA bundle).
  core::net::HttpClientOptions outgoing_options;
  // The game and loader versions offered to the browser.
  std::shared_ptr<core::api::versions::VersionCatalog> versions;
  // Resolved once at start-up; empty when no key is configured.
  std::string curseforge_api_key;
  // The platform clients, made once at start-up (the CurseForge one with that
  // key); every mod and pack context shares them.
  std::shared_ptr<const core::api::modrinth::Client> modrinth;
  std::shared_ptr<const core::api::curseforge::Client> curseforge;
  // The legacy single server's mod and pack contexts over `bom`.
  services::ModsContext legacy_mods;
  services::PacksContext legacy_packs;
  std::shared_ptr<const config::ServerSigningKey> signing_key;
  std::shared_ptr<auth::SessionStore> sessions;
  std::shared_ptr<auth::RateLimiter> login_limiter;
  std::shared_ptr<auth::RateLimiter> wake_limiter;
  // Single-use login permissions the join intent issues and game logins consume.
  std::shared_ptr<tickets::JoinTicketStore> join_tickets;
  std::shared_ptr<audit::AuditLog> audit;
  // Blocking work (files, manifests, outgoing requests) off the event loop.
  std::shared_ptr<core::concurrency::WorkerPool> workers;
  // bcrypt checks, kept apart so a burst of logins cannot starve the rest.
  std::shared_ptr<auth::CredentialWorkers> credential_workers;
  // Refuses new server starts once the shutdown has begun.
  std::shared_ptr<runtime::ShutdownGate> shutdown_gate;
  // Uploaded icons decoded at once are few: each may take 64 MiB.
  std::shared_ptr<services::ImageDecodeTurns> image_decodes = std::make_shared<services::ImageDecodeTurns>();
  // Listings of very large folders run two at a time: each holds every entry in memory.
  std::shared_ptr<core::concurrency::FairTimedSemaphore> large_listings =
      std::make_shared<core::concurrency::FairTimedSemaphore>(2);
  // The headless engines of world generations: one per instance, a few on
  // the host, all killed at shutdown.
  std::shared_ptr<services::preview::EngineTable> engines;
  // What generate_preview needs (the table above included).
  std::shared_ptr<const services::preview::PreviewServices> preview;
  // Generations run here, one thread per engine the host allows, so a long
  // run never takes a thread of `workers`.
  std::shared_ptr<core::concurrency::WorkerPool> engine_workers;
  // The world map's tiles render here, apart from `workers`, so a map being
  // drawn cannot starve the other requests.
  std::shared_ptr<core::concurrency::WorkerPool> tile_workers;
  // Warm map engines, one per instance at most; null when none may run.
  std::shared_ptr<services::preview_session::PreviewSessionManager> preview_sessions;
  // The chunks the world map has forced on running servers, counted per
  // call so overlapping calls release only their own.
  std::shared_ptr<services::live_map::ForcedChunkLedger> forced_chunks =
      std::make_shared<services::live_map::ForcedChunkLedger>();
  // The map's later steps (a flush, a release, a restart) and their waits.
  std::shared_ptr<runtime::DelayedCalls> delayed_calls = runtime::make_timer_thread();
  services::live_map::LiveMapTimings live_map_timings;
};

}  // namespace dravik::server
