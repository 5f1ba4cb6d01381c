#pragma once

#include <memory>
#include <string>

#include "core/net/http_client.hpp"
#include "server/audit/audit_log.hpp"
#include "server/config/config_store.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/runtime/shutdown_gate.hpp"

namespace dravik::server {

// The state every request handler receives a copy of. Members are shared
// handles (a copy shares the objects) except the key text. Each service
// guards its own state, so copies are used freely from any thread.
struct AppState {
  std::shared_ptr<config::ConfigStore> config;
  // Outgoing requests to outside services, with default settings.
  std::shared_ptr<core::net::HttpClient> outgoing_client;
  // Resolved once at start-up; empty when no key is configured.
  std::string curseforge_api_key;
  std::shared_ptr<const config::ServerSigningKey> signing_key;
  std::shared_ptr<audit::AuditLog> audit;
  // Refuses new server starts once the shutdown has begun.
  std::shared_ptr<runtime::ShutdownGate> shutdown_gate;
};

}  // namespace dravik::server
