/*
 * Builds the status JSON in one of two shapes. build_status_json picks the instance shape, which
 * joins the registry's run state with the manifest's branding, or the legacy shape, which reads
 * the process and its console. Values are gathered anew on every call and nothing is kept here.
 * Both shapes share the keys for name, version, players and run state; the instance shape adds the
 * id and branding.
 */
#include "server/web/controllers/launcher/launcher_status.hpp"

#include "server/web/controllers/launcher/max_players.hpp"
#include "server/web/controllers/launcher/wakeup.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::controllers::instances;

namespace {

constexpr std::string_view kVersionQuery = "?v=";

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// An id in the waking set whose process is not up yet gives running false, waking true and
// wakeable false. Once the process is up but not ready, waking stays true through the second half
// of its test.
nlohmann::json instance_status(const AppState& state, const core::model::InstanceConfig& instance) {
  auto& registry = *state.instances;
  const std::string& id = instance.id;
  const bool running = registry.is_instance_running(id);
  const bool starting = registry.waking().contains(id);
  const bool ready = registry.is_instance_ready(id);
  const std::vector<std::string> players = registry.online_players(id);
  const std::uint32_t max = max_players_from_properties(registry.instances_dir() / id / "server" / "server.properties");

  core::export_::ServerBranding branding;
  bool has_branding = false;
  if (auto context = sync_context_for_instance_id(state, id)) {
    if (auto bom = context->bom->current(); bom && bom->branding) {
      branding = *bom->branding;
      has_branding = true;
    }
  }
  // The stop reason comes from a new registry lookup, not from the instance passed in, which may
  // have been resolved earlier. wake_instance makes the same test before it starts anything.
  bool wakeable = false;
  if (!running && !starting) {
    auto fresh = registry.get_instance(id);
    wakeable = fresh && fresh->last_shutdown_reason == kSleepingReason;
  }
  return nlohmann::json{
      {"bannerIsAnimated", has_branding && branding.banner_is_animated},
      {"bannerUrl", text_or_null(versioned_url(branding.banner_url, branding.banner_sha1))},
      {"iconUrl", text_or_null(versioned_url(branding.icon_url, branding.icon_sha1))},
      {"instanceId", id},
      {"max", max},
      {"name", instance.name},
      {"online", players.size()},
      {"players", players},
      {"ready", ready},
      {"running", running},
      {"version", instance.minecraft_version},
      {"wakeable", wakeable},
      {"waking", starting || (running && !ready)},
  };
}

// A null process or console counts as not running or without players, while config must be set.
// Wakeable is fixed at false because wake_instance starts registry instances only.
nlohmann::json legacy_status(const AppState& state) {
  const bool running = state.process && state.process->is_running();
  const bool ready = state.console && state.console->players().ready();
  std::vector<std::string> players;
  if (running && state.console) players = state.console->players().online_names();
  const auto config = state.config->current_server_config();
  return nlohmann::json{
      {"max", max_players_from_properties(state.config->server_properties())},
      {"name", config.server_title},
      {"online", players.size()},
      {"players", players},
      {"ready", ready},
      {"running", running},
      {"version", config.minecraft_version},
      {"wakeable", false},
      {"waking", running && !ready},
  };
}

}  // namespace

// "b.png" with hash "ab12" becomes "b.png?v=ab12", so a changed image gets a new address and is
// not taken from a cache under the old one. "b.png?v=1", or an address without a hash, is returned
// as it is.
std::optional<std::string> versioned_url(const std::optional<std::string>& url, const std::optional<std::string>& sha1) {
  if (!url) return std::nullopt;
  if (!sha1 || url->find(kVersionQuery) != std::string::npos) return *url;
  return *url + std::string(kVersionQuery) + *sha1;
}

nlohmann::json build_status_json(const AppState& state, const std::optional<core::model::InstanceConfig>& instance) {
  return instance ? instance_status(state, *instance) : legacy_status(state);
}

}  // namespace dravik::server::web::controllers::launcher
